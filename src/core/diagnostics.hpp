// Diagnostics around the contracts, kept apart from the contract operations:
// keys that records skip (lint), the place of a document's first failure
// (locate) and the planner's reasons per port and source (explain).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::diag {

// The document kinds of the command line.
enum class DocKind { Schema, ModelInput, Registry, Request, Plan, Relations, Folds, Envelope };

std::optional<DocKind> doc_kind(std::string_view name);

struct Finding {
  std::string path;  // of the key
  std::size_t line = 0;
  std::size_t column = 0;  // of the key's opening quote, counted as read
  std::string message;
  std::optional<std::string> suggestion;
};

// Every key a record of the document skips, in document order; empty when
// the text is not well-formed JSON.
std::vector<Finding> lint(DocKind kind, std::string_view text);

// The field that an unknown key most likely meant, if any is close: the same
// name up to case, "_" and "-", a plural "s" or a trailing "_id"/"_ids"; or an edit distance
// (adjacent swaps counting one) of at most 2 and at most a third of the
// longer name.
std::optional<std::string> suggest_field(std::string_view key, std::span<const std::string_view> fields);

struct Location {
  std::string path;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
  std::optional<std::string> note;
};

// Where the document's first failure lies; nullopt when it is valid.
std::optional<Location> locate(DocKind kind, std::string_view text);

// The planner's reasons as JSON text (see explain.cpp); nullopt when one of
// the documents does not load, so that the caller reports that failure.
std::optional<std::string> explain_plan_json(std::string_view schema_json, std::string_view model_input_json,
                                             std::string_view adapter_registry_json, std::string_view request_json);

}  // namespace ostrel::diag
