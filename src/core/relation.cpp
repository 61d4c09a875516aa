/*
 * Checks sample relation tables and computes their fingerprints, from records in memory or
 * straight from JSON text. Either way the rows go one at a time, in table order, into a
 * RelationIndex local to the call, and finish() gives the verdict. Where a fingerprint is wanted,
 * the index is built with Keep::Fingerprint and asked for it only after finish() reports no error.
 */
#include "relation.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/api.hpp"
#include "relation_index.hpp"
#include "rules.hpp"
#include "unicode.hpp"

namespace ostrel {

using relations::RelationIndex;

// The transform id is checked first, so the later errors can carry it as a non-blank subject.
std::optional<ContractError> validate_augmentation_metadata(const AugmentationMetadata& a) {
  if (unicode::is_blank(a.transform_id)) return fail("augmentation_transform_empty");
  if (a.params_fingerprint) {
    const std::string& p = *a.params_fingerprint;
    // Hex digits of either case pass; 63 characters, or 64 with one 'g', fail.
    bool hex = p.size() == 64 && std::all_of(p.begin(), p.end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
               });
    if (!hex) {
      return fail("augmentation_params_not_digest", a.transform_id);
    }
  }
  for (const auto& [key, value] : a.metadata) {
    if (unicode::is_blank(key)) {
      return fail("augmentation_metadata_key_empty", a.transform_id);
    }
  }
  return std::nullopt;
}

std::optional<ContractError> validate_sample_relation_table(const SampleRelationTable& t) {
  RelationIndex index;
  for (const SampleRelation& row : t.rows) {
    index.add(row);
    // Leaving early loses nothing: the verdict is taken from finish() below.
    if (index.failed()) break;
  }
  return index.finish();
}

std::optional<SampleRelationTable> load_sample_relation_table(std::string_view text,
                                                              std::optional<ContractError>& err) {
  SampleRelationTable t;
  if (!decode::decode_text(text, t, err)) return std::nullopt;
  // The assignment also clears an old error in `err` when the table is valid.
  if ((err = validate_sample_relation_table(t))) return std::nullopt;
  return t;
}

std::optional<std::string> sample_relation_table_fingerprint(const SampleRelationTable& t,
                                                             std::optional<ContractError>& err) {
  RelationIndex index(RelationIndex::Keep::Fingerprint);
  for (const SampleRelation& row : t.rows) {
    index.add(row);
    if (index.failed()) break;
  }
  if ((err = index.finish())) return std::nullopt;
  return index.fingerprint();
}

// ---------------------------------------------------------------------------
// Module operations. The table texts are read row by row (see RowStream):
// no table is ever held as records here.

namespace api {

Reply validate_sample_relation_table_json(std::string_view json) {
  std::optional<ContractError> err;
  RelationIndex index;
  relations::RowForecast forecast(json);
  auto visit = [&](const SampleRelation& row, std::string_view source) {
    forecast.seen(index, source);
    index.add(row);
  };
  // `visit` cannot stop the stream, so a decoding error in a later row is reported ahead of a rule
  // broken by an earlier one, as in load_sample_relation_table.
  if (!relations::stream_rows(json, visit, err, true)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  return None{};
}

Reply sample_relation_table_fingerprint_json(std::string_view json) {
  std::optional<ContractError> err;
  RelationIndex index(RelationIndex::Keep::Fingerprint);
  relations::RowForecast forecast(json);
  auto visit = [&](const SampleRelation& row, std::string_view source, const RelationIndex::RowTexts& texts) {
    forecast.seen(index, source);
    // Unlike the in-memory route, this passes the row's source text and `texts` along with the
    // record.
    index.add(row, source, &texts);
  };
  if (!relations::stream_rows(json, visit, err)) return std::move(*err);
  if (auto p = index.finish()) return std::move(*p);
  return index.fingerprint();
}

}  // namespace api

}  // namespace ostrel
