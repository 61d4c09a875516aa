// The envelope's wire form: reading it (straight from the text), its
// validation, and writing it.

#include "envelope.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "envelope_checks.hpp"
#include "ostrel/api.hpp"
#include "page_memory.hpp"

namespace ostrel {

using namespace envelope_checks;
using Level = CoordinatorEntityUnitLevel;

// ---------------------------------------------------------------------------
// Envelope wire form

namespace {

// The envelope read straight from the text, without the generic value the
// reading below builds and throws away. It gives the same record and the
// same root checks, and gives up (nullopt) on anything that might need the
// generic reading to decide: a failure of any kind, a repeated root key
// (the generic value keeps the last) or a positional root. Those take the
// generic reading, which then produces the exact message.
std::optional<CoordinatorEnvelopeWire> decode_envelope_direct(std::string_view text,
                                                              std::optional<ContractError>& err) {
  using Wire = CoordinatorEnvelopeWire;
  constexpr std::size_t n = decode::field_count<Wire>();
  static constexpr auto names = decode::field_names<Wire>();
  static constexpr auto index_of = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  static constexpr std::size_t kVersion = index_of("schema_version");
  static constexpr std::size_t kCohort = index_of("predict_cohort");
  static_assert(kVersion < n && kCohort < n);

  json::TextReader r(text);
  r.skip_as_values();
  CoordinatorEnvelopeWire e;
  std::uint64_t seen = 0;
  bool unknown = false;
  try {
    if (r.peek_ws() != '{') return std::nullopt;
    r.enter();
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
      int idx = decode::find_field<Wire>(key);
      r.parse_colon();
      if (idx < 0) {
        unknown = true;
        r.ignore_value();
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) return std::nullopt;
      seen |= bit;
      decode::read_field_at(idx, r, e, std::make_index_sequence<n>{});
    }
    r.end_map();
    r.leave();
    r.end();
    decode::check_missing<Wire>(seen);
  } catch (json::DecodeError&) {
    return std::nullopt;
  }
  auto unpositioned = [&](const char* description) {
    err = ContractError::serialization(JsonError{description, std::nullopt});
    return std::nullopt;
  };
  // A version that decoded is an unsigned integer, as the generic reading
  // tests it.
  bool has_version = seen & (std::uint64_t{1} << kVersion);
  if (has_version && e.schema_version == 2) {
    if (unknown) return unpositioned("envelope V2 contains an unknown root field");
  } else if (!has_version || e.schema_version == 1) {
    // Present even as null.
    if (seen & (std::uint64_t{1} << kCohort)) return unpositioned("envelope V1 cannot carry predict_cohort");
  }
  return e;
}

}  // namespace

std::optional<CoordinatorEnvelopeWire> decode_coordinator_envelope(std::string_view text,
                                                                   std::optional<ContractError>& err) {
  if (auto e = decode_envelope_direct(text, err)) return e;
  if (err) return std::nullopt;
  json::Value root;
  try {
    root = json::parse_document(text);
  } catch (json::DecodeError& e) {
    err = ContractError::serialization(json::to_json_error(e, text, true));
    return std::nullopt;
  }
  auto unpositioned = [&](const char* description) {
    err = ContractError::serialization(JsonError{description, std::nullopt});
    return std::nullopt;
  };
  const json::Value* version = root.find("schema_version");
  bool integer = version && version->kind() == json::Value::Kind::U64;
  if (integer && version->as_u64() == 2) {
    static constexpr auto names = decode::field_names<CoordinatorEnvelopeWire>();
    for (const json::Member& m : root.as_object()) {
      if (std::find(names.begin(), names.end(), m.key) == names.end()) {
        return unpositioned("envelope V2 contains an unknown root field");
      }
    }
  } else if (!integer || version->as_u64() == 1) {
    if (root.find("predict_cohort")) return unpositioned("envelope V1 cannot carry predict_cohort");
  }
  CoordinatorEnvelopeWire e;
  if (!decode::decode_value(root, e, err)) return std::nullopt;
  return e;
}

Problem validate_coordinator_envelope(const CoordinatorEnvelopeWire& e) {
  if (e.schema_version != 1 && e.schema_version != 2) {
    return fail("envelope_unsupported_version", std::to_string(e.schema_version));
  }
  if (e.schema_version == 2) {
    if (!e.predict_cohort) return fail("envelope_v2_without_cohort");
    if (auto p = validate_predict_cohort(*e.predict_cohort)) return p;
    if (e.predict_cohort->role == PredictCohortRole::ExternalTest) {
      if (!e.coordinator_relations) return fail("envelope_external_test_without_relations");
      // The cohort itself passed just above.
      if (auto p = check_against_training(*e.predict_cohort, *e.coordinator_relations)) return p;
    }
  } else if (e.predict_cohort) {
    return fail("envelope_v1_with_cohort");
  }
  if (auto p = digest_form(e.schema_fingerprint, "envelope_schema_fingerprint_not_digest")) return p;
  if (auto p = digest_form(e.plan_fingerprint, "envelope_plan_fingerprint_not_digest")) return p;
  if (auto p = validate_data_plan(e.plan)) return p;
  {
    std::optional<ContractError> err;
    auto fp = data_plan_fingerprint(e.plan, err);
    if (!fp) return err;
    if (*fp != e.plan_fingerprint) return fail("envelope_plan_fingerprint_mismatch", e.plan_fingerprint, *fp);
  }
  if (e.coordinator_relations) {
    if (auto p = validate_coordinator_relation_set(*e.coordinator_relations)) return p;
  }
  if (e.relation_fingerprint) {
    if (auto p = digest_form(*e.relation_fingerprint, "envelope_relation_fingerprint_not_digest")) return p;
    if (!e.coordinator_relations) return fail("envelope_relation_fingerprint_without_relations");
  }
  if (e.data_content_fingerprint) {
    if (auto p = digest_form(*e.data_content_fingerprint, "envelope_data_content_not_digest")) return p;
  }
  if (e.target_content_fingerprint) {
    if (auto p = digest_form(*e.target_content_fingerprint, "envelope_target_content_not_digest")) return p;
  }
  return std::nullopt;
}

std::string write_coordinator_envelope(const CoordinatorEnvelopeWire& e) { return decode::to_json(e); }

namespace api {

Reply validate_coordinator_data_plan_envelope_json(std::string_view json) {
  std::optional<ContractError> err;
  auto e = decode_coordinator_envelope(json, err);
  if (!e) return std::move(*err);
  if (auto p = validate_coordinator_envelope(*e)) return std::move(*p);
  return None{};
}

}  // namespace api

}  // namespace ostrel

namespace ostrel::decode {

void RelationRecordsCodec::read(TextReader& r, Records& out) {
  // The first records tell the length of one in the text; the rest of the
  // text is taken to hold records like them. Room beyond what is used is
  // only reserved, never touched, and a short estimate just grows as usual;
  // the reservation stays within a few times the text's own size.
  constexpr std::size_t kSampled = 16;
  constexpr std::size_t kLongText = std::size_t{1} << 20;
  constexpr std::size_t kMaxRoomPerByte = 4;
  const std::size_t text_size = r.text().size();
  std::size_t first = 0, count = 0;
  r.read_seq("a sequence", [&] {
    const std::size_t at = r.offset();
    if (count++ == 0) first = at;
    if (count == kSampled + 1 && text_size - at >= kLongText) {
      const std::size_t per_record = std::max<std::size_t>((at - first) / kSampled, 1);
      std::size_t estimate = (text_size - at) / per_record;
      estimate += estimate / 16 + kSampled;
      const std::size_t most = kMaxRoomPerByte * (text_size - at) / sizeof(CoordinatorRelation);
      try {
        out.reserve(std::min(estimate, most));
        advise_huge_pages(out.data() + out.size(), (out.capacity() - out.size()) * sizeof(CoordinatorRelation));
      } catch (const std::bad_alloc&) {
        // Grown as usual.
      }
    }
    Codec<CoordinatorRelation>::read(r, out.emplace_back());
  });
}

}  // namespace ostrel::decode
