#include "give_way.h"

namespace kivo {

bool gives_way_before(const Standing& a, const Standing& b) {
  if (a.holds != b.holds) return a.holds > b.holds;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == Standing::Kind::served) return a.since > b.since;
  return a.since < b.since;
}

}  // namespace kivo
