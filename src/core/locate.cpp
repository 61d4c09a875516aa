// Locate: the place of a document's first failure. Failures the reader
// reports with a position take the path of the value there; the envelope's
// second reading stage is read again from the text, where positions exist;
// rule failures are placed by the values their messages name.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "decode.hpp"
#include "diagnostics.hpp"
#include "envelope.hpp"
#include "json_path.hpp"
#include "ostrel/api.hpp"
#include "plan.hpp"
#include "portable.hpp"
#include "relation.hpp"
#include "schema.hpp"

namespace ostrel::diag {

namespace {

std::optional<ContractError> first_failure(DocKind kind, std::string_view text) {
  api::Reply reply;
  switch (kind) {
    case DocKind::Schema: reply = api::validate_dataset_schema_json(text); break;
    case DocKind::ModelInput: reply = api::validate_model_input_spec_json(text); break;
    case DocKind::Registry: reply = api::validate_adapter_registry_json(text); break;
    case DocKind::Request: {
      std::optional<ContractError> err;
      decode_data_plan_request(text, err);
      return err;
    }
    case DocKind::Plan: reply = api::validate_data_plan_json(text); break;
    case DocKind::Relations: reply = api::validate_sample_relation_table_json(text); break;
    case DocKind::Folds: reply = api::validate_fold_set_json(text); break;
    case DocKind::Envelope: reply = api::validate_coordinator_data_plan_envelope_json(text); break;
  }
  if (auto* e = std::get_if<ContractError>(&reply)) return std::move(*e);
  return std::nullopt;
}

Location at_position(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t offset = offset_of(text, line, column);
  return Location{path_at(text, offset), line, column, std::nullopt};
}

Location at_offset(std::string_view text, std::string path, std::size_t offset, std::optional<std::string> note = {}) {
  auto [line, column] = line_column(text, offset);
  return Location{std::move(path), line, column, std::move(note)};
}

Location at_path(std::string_view text, std::string path, std::optional<std::string> note = {}) {
  std::size_t offset = find_path(text, path);
  if (offset == std::string::npos) return Location{std::move(path), std::nullopt, std::nullopt, std::move(note)};
  return at_offset(text, std::move(path), offset, std::move(note));
}

struct Hit {
  std::string path;
  std::size_t offset;
  bool is_key;
};

// The texts between backquotes in a message, in order, each with the word
// before it (what it names: "source", "field", "sample").
struct Named {
  std::string text;
  std::string noun;
};

std::vector<Named> named_values(std::string_view m) {
  std::vector<Named> out;
  for (std::size_t k = m.find('`'); k != std::string_view::npos;) {
    std::size_t end = m.find('`', k + 1);
    if (end == std::string_view::npos) break;
    std::size_t w_end = k;
    while (w_end > 0 && m[w_end - 1] == ' ') --w_end;
    std::size_t w = w_end;
    while (w > 0 && std::isalpha(static_cast<unsigned char>(m[w - 1]))) --w;
    out.push_back(Named{std::string(m.substr(k + 1, end - k - 1)), std::string(m.substr(w, w_end - w))});
    k = m.find('`', end + 1);
  }
  return out;
}

std::vector<std::string> quoted_names(std::string_view m) {
  std::vector<std::string> out;
  for (Named& n : named_values(m)) out.push_back(std::move(n.text));
  return out;
}

// Keeps the hits that pass `keep`, unless none does.
template <class Keep>
void prefer(std::vector<Hit>& hits, Keep&& keep) {
  std::vector<Hit> kept;
  for (const Hit& h : hits) {
    if (keep(h)) kept.push_back(h);
  }
  if (!kept.empty()) hits = std::move(kept);
}

bool within(std::string_view path, std::string_view scope) {
  if (!path.starts_with(scope)) return false;
  if (path.size() == scope.size()) return true;
  char next = path[scope.size()];
  return next == '.' || next == '[';
}

// Snake-case words of a message that may name fields ("train_sample_ids").
std::vector<std::string> field_words(std::string_view m) {
  std::vector<std::string> out;
  std::size_t k = 0;
  while (k < m.size()) {
    while (k < m.size() && !(std::isalnum(static_cast<unsigned char>(m[k])) || m[k] == '_')) ++k;
    std::size_t start = k;
    while (k < m.size() && (std::isalnum(static_cast<unsigned char>(m[k])) || m[k] == '_')) ++k;
    std::string_view w = m.substr(start, k - start);
    if (w.find('_') != std::string_view::npos) out.emplace_back(w);
  }
  return out;
}


// String values and keys equal to `value`, in text order. Keys count since
// some entities are named by their map key (metadata fields).
std::vector<Hit> string_hits(std::string_view text, std::string_view value) {
  std::vector<Hit> hits;
  visit_values(text, [&](const ScalarHit& h) {
    if (h.is_string && h.text == value) hits.push_back(Hit{std::string(h.path), h.offset, h.is_key});
    return true;
  });
  return hits;
}

// Places a rule failure by the values its message names: each name but the
// last narrows the search to the record holding it; the last is the
// offending value (its repeat, for a duplicate).
std::optional<Location> by_names(std::string_view text, std::string_view message, std::string scope = "$") {
  const std::vector<Named> names = named_values(message);
  if (names.empty()) return std::nullopt;
  const bool duplicate = message.find("duplicate") != std::string_view::npos;
  const std::vector<std::string> fields = field_words(message);
  std::optional<Hit> last;
  for (std::size_t n = 0; n < names.size(); ++n) {
    std::vector<Hit> hits = string_hits(text, names[n].text);
    std::erase_if(hits, [&](const Hit& h) { return !within(h.path, scope); });
    // Where the message says what the value is ("metadata field `x`",
    // "train_sample_ids contains ..."), values in such places come first.
    const std::string& noun = names[n].noun;
    if (!noun.empty()) prefer(hits, [&](const Hit& h) { return h.path.find(noun) != std::string::npos; });
    prefer(hits, [&](const Hit& h) {
      return std::any_of(fields.begin(), fields.end(),
                         [&](const std::string& f) { return h.path.find("." + f) != std::string::npos; });
    });
    prefer(hits, [](const Hit& h) { return !h.is_key; });
    if (hits.empty()) break;
    const Hit* pick = &hits.front();
    if (duplicate && n + 1 == names.size()) {
      for (std::size_t a = 1; a < hits.size() && pick == &hits.front(); ++a) {
        for (std::size_t b = 0; b < a; ++b) {
          if (path_shape(hits[a].path) == path_shape(hits[b].path)) {
            pick = &hits[a];
            break;
          }
        }
      }
    }
    last = *pick;
    // A key names its member's record; a value sits inside the record it names.
    scope = pick->is_key ? pick->path : std::string(parent_path(pick->path));
  }
  if (!last) return std::nullopt;
  return at_offset(text, last->path, last->offset);
}

// The first repeated string of the list at `path`.
std::optional<Location> first_repeat_in(std::string_view text, std::string_view list_path, std::string_view what) {
  std::unordered_set<std::string> seen;
  std::optional<Location> found;
  visit_values(text, [&](const ScalarHit& h) {
    if (!h.is_string || h.is_key || parent_path(h.path) != list_path || !h.path.ends_with(']')) return true;
    if (!seen.insert(std::string(h.text)).second) {
      found = at_offset(text, std::string(h.path), h.offset,
                        std::string(what) + " `" + std::string(h.text) + "`");
      return false;
    }
    return true;
  });
  return found;
}

// The first record of a relation set whose unit id was met before.
std::optional<Location> repeated_unit(std::string_view text, const CoordinatorRelationSet& set, std::string path) {
  std::unordered_set<std::string> units;
  for (std::size_t k = 0; k < set.records.size(); ++k) {
    std::optional<ContractError> err;
    auto unit = effective_unit_id(set.records[k], err);
    if (!unit) return std::nullopt;
    if (!units.insert(*unit).second) {
      std::string p = path;
      append_index(p, k);
      return at_path(text, std::move(p), "duplicate unit id `" + *unit + "`");
    }
  }
  return std::nullopt;
}

// A fold leaking a group: the first validation sample of the fold in that
// group, noting a training sample of the same group.
std::optional<Location> group_leak(std::string_view text, const std::vector<std::string>& names) {
  if (names.size() < 2) return std::nullopt;
  FoldSet fs;
  std::optional<ContractError> err;
  if (!decode::decode_text(text, fs, err)) return std::nullopt;
  std::unordered_map<std::string_view, std::string_view> group_of;
  for (auto [sample, group] : fs.sample_groups) group_of.emplace(sample, group);
  auto in_group = [&](std::string_view sample) {
    auto it = group_of.find(sample);
    return it != group_of.end() && it->second == names[1];
  };
  for (std::size_t k = 0; k < fs.folds.size(); ++k) {
    const FoldAssignment& fold = fs.folds[k];
    if (fold.fold_id != names[0]) continue;
    std::optional<std::string_view> trained;
    for (std::string_view t : fold.train_sample_ids) {
      if (in_group(t)) {
        trained = t;
        break;
      }
    }
    std::size_t j = 0;
    for (std::string_view v : fold.validation_sample_ids) {
      if (in_group(v) && trained) {
        std::string path = "$.folds";
        append_index(path, k);
        path += ".validation_sample_ids";
        append_index(path, j);
        return at_path(text, std::move(path),
                       "validation sample `" + std::string(v) + "` and train sample `" + std::string(*trained) +
                           "` are both in group `" + names[1] + "`");
      }
      ++j;
    }
  }
  return std::nullopt;
}

// The first value of a field that breaks "finite and positive".
std::optional<Location> first_not_positive(std::string_view text, std::string_view field) {
  std::optional<Location> found;
  const std::string suffix = "." + std::string(field);
  visit_values(text, [&](const ScalarHit& h) {
    if (h.is_key || !h.path.ends_with(suffix) || h.text == "null") return true;
    if (!h.is_string) {
      // Out of range either way (too large or too small) is not positive.
      double v = 0;
      port::read_double(h.text.data(), h.text.data() + h.text.size(), v);
      if (std::isfinite(v) && v > 0) return true;
    }
    found = at_offset(text, std::string(h.path), h.offset, std::string(field) + " " + std::string(h.text));
    return false;
  });
  return found;
}

// Rules whose messages name no value: the field they are about.
std::optional<Location> by_subject(DocKind kind, std::string_view text, std::string_view message) {
  struct Subject {
    std::string_view phrase;
    std::string_view path;
  };
  static constexpr Subject kSubjects[] = {
      {"dataset id must not be empty", "$.dataset_id"},
      {"dataset schema must contain at least one sample", "$.sample_ids"},
      {"metadata schema", "$.metadata_schema"},
      {"sample relation table contains no rows", "$.rows"},
      {"model input spec contains no ports", "$.ports"},
      {"fold set id is empty", "$.id"},
      {"fold set contains no samples", "$.sample_ids"},
      {"fold set contains no folds", "$.folds"},
      {"data plan id is empty", "$.id"},
      {"output representation does not match its final step", "$.output_representation"},
      {"predict cohort", "$.predict_cohort"},
      {"external_test", "$.predict_cohort"},
      {"relation_fingerprint requires coordinator_relations", "$.relation_fingerprint"},
      {"envelope V1 cannot carry predict_cohort", "$.predict_cohort"},
      {"unsupported schema_version", "$.schema_version"},
      {"coordinator relation", "$.coordinator_relations"},
  };
  if (kind == DocKind::Schema && message.ends_with("dataset schema contains duplicate sample ids")) {
    if (auto l = first_repeat_in(text, "$.sample_ids", "duplicate sample id")) return l;
  }
  if (kind == DocKind::Envelope && message.ends_with("duplicate unit IDs")) {
    std::optional<ContractError> err;
    if (auto e = decode_coordinator_envelope(text, err)) {
      if (e->coordinator_relations) {
        if (auto l = repeated_unit(text, *e->coordinator_relations, "$.coordinator_relations.records")) return l;
      }
      if (e->predict_cohort) {
        if (auto l = repeated_unit(text, e->predict_cohort->relations, "$.predict_cohort.relations.records")) return l;
      }
    }
  }
  if (kind == DocKind::Envelope && message.ends_with("sample_influence_weight must be finite and positive")) {
    if (auto l = first_not_positive(text, "sample_influence_weight")) return l;
  }
  // "data plan `p` step 3 ..." names its step by number.
  if (std::size_t s = message.find(" step "); kind == DocKind::Plan && s != std::string_view::npos) {
    std::size_t k = s + 6, end = k;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    if (end > k) return at_path(text, "$.steps[" + std::string(message.substr(k, end - k)) + "]");
  }
  for (const Subject& s : kSubjects) {
    if (message.find(s.phrase) == std::string_view::npos) continue;
    if (find_path(text, s.path) != std::string::npos) return at_path(text, std::string(s.path));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Location> locate(DocKind kind, std::string_view text) {
  std::optional<ContractError> err = first_failure(kind, text);
  if (!err) return std::nullopt;
  if (err->kind() == ErrorKind::Serialization) {
    const JsonError& j = err->json_error();
    if (j.position) {
      Location l = at_position(text, j.position->first, j.position->second);
      // An identifier is checked once its list or map is read, so the
      // position is past it: the value itself is inside.
      if (j.description.starts_with("invalid identifier `")) {
        if (auto inner = by_names(text, j.description, l.path)) l.path = std::move(inner->path);
      }
      return l;
    }
    // Only the envelope is read in two stages. Reading it from the text
    // instead gives the same failure a position.
    CoordinatorEnvelopeWire wire;
    std::optional<ContractError> again;
    if (!decode::decode_text(text, wire, again) && again && again->json_error().position) {
      const auto& pos = *again->json_error().position;
      return at_position(text, pos.first, pos.second);
    }
    return Location{"$", std::nullopt, std::nullopt, std::nullopt};
  }
  // Rule failures are placed by searches of the text; where those cannot go
  // through all of it, a place they found could be the wrong one.
  if (!walk_reaches_everywhere(text)) return Location{"$", std::nullopt, std::nullopt, std::nullopt};
  const std::string message = err->message();
  if (err->kind() == ErrorKind::FingerprintMismatch) {
    std::string path = "$.";
    path += err->field(0);
    path += "_fingerprint";
    if (find_path(text, path) != std::string::npos) return at_path(text, std::move(path));
  }
  if (kind == DocKind::Folds && err->kind() == ErrorKind::RelationBoundaryViolation) {
    if (auto l = group_leak(text, quoted_names(message))) return l;
  }
  if (auto l = by_subject(kind, text, message)) return l;
  if (auto l = by_names(text, message)) return l;
  return Location{"$", std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace ostrel::diag
