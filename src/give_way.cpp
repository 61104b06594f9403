/*
 * Compares two connections one field at a time, so a later field decides only when the earlier
 * ones tie.
 */
#include "give_way.h"

namespace kivo {

bool gives_way_before(const Standing& a, const Standing& b) {
  if (a.holds != b.holds) return a.holds > b.holds;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == Standing::Kind::idle && a.answered != b.answered) return a.answered < b.answered;
  if (a.kind == Standing::Kind::served) return a.opened > b.opened;
  return a.opened < b.opened;
}

}  // namespace kivo
