/*
 * Feeds lists of transfer coding field values, one value at a time and in order, to a
 * TransferCodings and compares the CodedBody it settles on with the expected one. Values given
 * separately count as one joined list, so the verdict rests on what comes last over all of them.
 */
#include "transfer_codings.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(TransferCodings, TellWhatTheBodyIs) {
  // No field at all gives none, yet one empty field gives unframed. A lone final chunked gives
  // chunked, and another coding before it gives undecoded.
  const struct {
    std::vector<std::string_view> fields;
    CodedBody body;
  } cases[] = {
      {{}, CodedBody::none},
      {{"chunked"}, CodedBody::chunked},
      {{"Chunked"}, CodedBody::chunked},
      {{"CHUNKED"}, CodedBody::chunked},
      {{", chunked ,"}, CodedBody::chunked},
      {{"chunked", ""}, CodedBody::chunked},  // an empty list leaves chunked last
      {{"gzip, chunked"}, CodedBody::undecoded},
      {{"gzip", "chunked"}, CodedBody::undecoded},
      {{"x;a=b;c=\"d\", chunked"}, CodedBody::undecoded},
      {{"identity, chunked"}, CodedBody::undecoded},
      // White space may stand on either side of a parameter's "=".
      {{"x;a = b, chunked"}, CodedBody::undecoded},
      {{"x ; a\t=\t\"b c\" ;d= e, chunked"}, CodedBody::undecoded},
      {{"gzip"}, CodedBody::unframed},
      {{"identity"}, CodedBody::unframed},
      {{""}, CodedBody::unframed},
      {{"chunked;q=1"}, CodedBody::unframed},
      {{"chunked, gzip"}, CodedBody::unframed},
      {{"chunked", "gzip"}, CodedBody::unframed},
      {{"chunked, chunked"}, CodedBody::unframed},
      {{"chunked", "chunked"}, CodedBody::unframed},
      {{"chunked x"}, CodedBody::unframed},
      {{"chunked;"}, CodedBody::unframed},
      {{"chunked@"}, CodedBody::unframed},
      {{"chunkedx"}, CodedBody::unframed},
      {{"gzip;a=\"b, chunked"}, CodedBody::unframed},  // the quote never ends
      {{"gzip;a, chunked"}, CodedBody::unframed},
      {{"gzip;a =, chunked"}, CodedBody::unframed},
      {{"gzip;a b=c, chunked"}, CodedBody::unframed},
      {{"gzip;a= b c, chunked"}, CodedBody::unframed},
      {{"gzip;=b, chunked"}, CodedBody::unframed},
      {{"chunked;q = 1"}, CodedBody::unframed},
  };
  for (const auto& c : cases) {
    // Fields add up inside the object, so a case needs a fresh one.
    TransferCodings codings;
    std::string shown;
    for (const std::string_view field : c.fields) {
      codings.add_field(field);
      shown += "[" + std::string(field) + "]";
    }
    // Asked after the last field, since "gzip" following "chunked" turns chunked into unframed.
    // The brackets tell [chunked, chunked] from [chunked][chunked].
    EXPECT_EQ(codings.body(), c.body) << shown;
  }
}

}  // namespace
}  // namespace kivo
