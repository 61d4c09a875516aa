// The _ostrel extension module: its definition, its execution slot and the
// one wrapper behind all twenty functions, driven by a table.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "exceptions.hpp"
#include "ostrel/api.hpp"
#include "py.hpp"

namespace ostrel::py {
namespace {

constexpr std::size_t kMaxParams = 4;
using Texts = std::array<std::optional<std::string_view>, kMaxParams>;

struct FunctionSpec {
  const char* name;
  std::array<const char*, kMaxParams> params;
  std::size_t arity;     // number of parameters
  std::size_t required;  // leading required ones; the rest default to None
  // The sink takes a long result in pieces, where the operation offers that.
  api::Reply (*run)(const Texts&, api::TextSink*);
};

template <api::Reply (*F)()>
api::Reply no_args(const Texts&, api::TextSink*) {
  return F();
}

template <api::Reply (*F)(std::string_view)>
api::Reply one_doc(const Texts& t, api::TextSink*) {
  return F(*t[0]);
}

// In the order the module adds them.
constexpr FunctionSpec kFunctions[] = {
    {"version", {}, 0, 0, no_args<api::version>},
    {"contract_manifest_json", {}, 0, 0, no_args<api::contract_manifest_json>},
    {"builtin_data_models_json", {}, 0, 0, no_args<api::builtin_data_models_json>},
    {"builtin_representations_json", {}, 0, 0, no_args<api::builtin_representations_json>},
    {"builtin_adapter_registry_json", {}, 0, 0, no_args<api::builtin_adapter_registry_json>},
    {"tabular_numeric_model_input_spec_json", {}, 0, 0,
     no_args<api::tabular_numeric_model_input_spec_json>},
    {"validate_dataset_schema_json", {"json"}, 1, 1, one_doc<api::validate_dataset_schema_json>},
    {"dataset_schema_fingerprint_json", {"json"}, 1, 1,
     one_doc<api::dataset_schema_fingerprint_json>},
    {"validate_model_input_spec_json", {"json"}, 1, 1,
     one_doc<api::validate_model_input_spec_json>},
    {"validate_adapter_registry_json", {"json"}, 1, 1,
     one_doc<api::validate_adapter_registry_json>},
    {"plan_model_input_json",
     {"schema_json", "model_input_json", "adapter_registry_json", "request_json"}, 4, 4,
     [](const Texts& t, api::TextSink*) { return api::plan_model_input_json(*t[0], *t[1], *t[2], *t[3]); }},
    {"validate_data_plan_json", {"json"}, 1, 1, one_doc<api::validate_data_plan_json>},
    {"data_plan_fingerprint_json", {"json"}, 1, 1, one_doc<api::data_plan_fingerprint_json>},
    {"validate_sample_relation_table_json", {"json"}, 1, 1,
     one_doc<api::validate_sample_relation_table_json>},
    {"sample_relation_table_fingerprint_json", {"json"}, 1, 1,
     one_doc<api::sample_relation_table_fingerprint_json>},
    {"validate_fold_set_json", {"json"}, 1, 1, one_doc<api::validate_fold_set_json>},
    {"fold_set_fingerprint_json", {"json"}, 1, 1, one_doc<api::fold_set_fingerprint_json>},
    {"validate_fold_set_against_sample_relations_json",
     {"fold_set_json", "sample_relations_json"}, 2, 2,
     [](const Texts& t, api::TextSink*) {
       return api::validate_fold_set_against_sample_relations_json(*t[0], *t[1]);
     }},
    {"build_coordinator_data_plan_envelope_json",
     {"schema_json", "data_plan_json", "sample_relations_json"}, 3, 2,
     [](const Texts& t, api::TextSink* sink) {
       return api::build_coordinator_data_plan_envelope_json(*t[0], *t[1], t[2], sink);
     }},
    {"validate_coordinator_data_plan_envelope_json", {"json"}, 1, 1,
     one_doc<api::validate_coordinator_data_plan_envelope_json>},
};
constexpr std::size_t kFunctionCount = std::size(kFunctions);

// ---- argument binding --------------------------------------------------

void raise_too_many(const FunctionSpec& f, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (f.required == f.arity) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd %s given", f.name,
                 static_cast<Py_ssize_t>(f.arity), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes from %zd to %zd positional arguments but %zd %s given", f.name,
                 static_cast<Py_ssize_t>(f.required), static_cast<Py_ssize_t>(f.arity), given,
                 verb);
  }
}

void raise_missing(const FunctionSpec& f, PyObject* const* bound) {
  std::size_t missing[kMaxParams];
  std::size_t count = 0;
  for (std::size_t i = 0; i < f.required; ++i) {
    if (!bound[i]) missing[count++] = i;
  }
  std::string msg = f.name;
  msg += "() missing ";
  msg += std::to_string(count);
  msg += count == 1 ? " required positional argument: " : " required positional arguments: ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) {
      if (count > 2) msg += ',';
      msg += k + 1 == count ? " and " : " ";
    }
    msg += '\'';
    msg += f.params[missing[k]];
    msg += '\'';
  }
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

// Binds the vectorcall arguments to the parameter slots (borrowed
// references; null where nothing was given).
bool bind(const FunctionSpec& f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound) {
  if (nargs > static_cast<Py_ssize_t>(f.arity)) {
    raise_too_many(f, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      if (!key) return false;
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", f.name);
        return false;
      }
      std::size_t slot = 0;
      while (slot < f.arity && PyUnicode_CompareWithASCIIString(key, f.params[slot]) != 0) ++slot;
      if (slot == f.arity) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f.name,
                     key);
        return false;
      }
      if (bound[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", f.name,
                     f.params[slot]);
        return false;
      }
      bound[slot] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < f.required; ++i) {
    if (!bound[i]) {
      raise_missing(f, bound);
      return false;
    }
  }
  return true;
}

// ---- conversion to text --------------------------------------------------

// The UTF-8 text the str already holds (cached by the interpreter; no copy
// of ours). On failure a TypeError or the interpreter's UnicodeEncodeError is
// pending.
bool read_text(PyObject* arg, std::optional<std::string_view>& out) {
  if (!PyUnicode_Check(arg)) {
    if (arg == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
      return false;
    }
    Ref qualname(PyType_GetQualName(Py_TYPE(arg)));
    const char* name = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr;
    if (!name) {
      PyErr_Clear();
      name = "<failed to extract type name>";
    }
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
  if (!data) return false;
  out.emplace(data, static_cast<std::size_t>(size));
  return true;
}

// Adds "while processing '<param>'" to the pending exception; if that fails
// the exception is kept as it is.
void add_param_note(const char* param) {
  PendingError error = take_error();
  if (error.value) {
    Ref note(PyUnicode_FromFormat("while processing '%s'", param));
    Ref result(note ? PyObject_CallMethod(error.value.get(), "add_note", "O", note.get())
                    : nullptr);
    if (!result) PyErr_Clear();
  }
  restore_error(std::move(error));
}

// ---- the call ---------------------------------------------------------------

// The result text built piece by piece: each piece appended to the str made
// so far, which the interpreter grows in place where it can, so the text is
// never held whole both as C++ bytes and as a str.
class StrSink final : public api::TextSink {
 public:
  void take(std::string& piece) override {
    if (failed_) return;
    Ref part(PyUnicode_FromStringAndSize(piece.data(), static_cast<Py_ssize_t>(piece.size())));
    if (!part) {
      failed_ = true;
      return;
    }
    if (!result_) {
      result_ = std::move(part);
      return;
    }
    PyObject* joined = result_.release();
    PyUnicode_Append(&joined, part.get());
    result_ = Ref(joined);
    if (!result_) failed_ = true;
  }
  // A Python error is pending when a piece could not be taken.
  bool failed() const { return failed_; }
  // The pieces so far followed by `tail`.
  PyObject* finish(const std::string& tail) {
    Ref last(PyUnicode_FromStringAndSize(tail.data(), static_cast<Py_ssize_t>(tail.size())));
    if (!last || !result_) return last.release();
    PyObject* joined = result_.release();
    PyUnicode_Append(&joined, last.get());
    return joined;
  }

 private:
  Ref result_;
  bool failed_ = false;
};

PyObject* to_python(api::Reply&& reply, StrSink& sink) {
  if (sink.failed()) return nullptr;
  struct Visit {
    StrSink& sink;
    PyObject* operator()(api::None) const { return Py_NewRef(Py_None); }
    PyObject* operator()(const std::string& s) const { return sink.finish(s); }
    PyObject* operator()(ContractError& e) const {
      // A signal that arrived during the call has its handler run now, before
      // the conversion runs Python code of its own (json.loads) in which the
      // handler would otherwise fire and be lost to the fallback. What the
      // handler raises is the call's outcome, as it would be after a
      // successful call.
      if (PyErr_CheckSignals() < 0) return nullptr;
      raise_contract_error(std::move(e));
      return nullptr;
    }
    PyObject* operator()(const Unavailable& u) const {
      raise_plain(u.message);
      return nullptr;
    }
  };
  return std::visit(Visit{sink}, reply);
}

PyObject* call(const FunctionSpec& f, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    PyObject* bound[kMaxParams] = {};
    if (!bind(f, args, nargs, kwnames, bound)) return nullptr;
    Texts texts;
    for (std::size_t i = 0; i < f.arity; ++i) {
      // An optional parameter given as None (or not at all) carries no text.
      if (!bound[i] || (i >= f.required && bound[i] == Py_None)) continue;
      if (!read_text(bound[i], texts[i])) {
        add_param_note(f.params[i]);
        return nullptr;
      }
    }
    StrSink sink;
    return to_python(f.run(texts, &sink), sink);
  });
}

template <std::size_t I>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(kFunctions[I], args, nargs, kwnames);
}

template <std::size_t I>
PyObject* noargs_entry(PyObject*, PyObject*) {
  return call(kFunctions[I], nullptr, 0, nullptr);
}

// ---- method definitions -------------------------------------------------

template <class Fn>
PyCFunction as_pycfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

constexpr int kFlagsWithParams = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;  // 0xA2
constexpr int kFlagsNoParams = METH_NOARGS | METH_STATIC;                      // 0x24
static_assert(kFlagsWithParams == 0xA2 && kFlagsNoParams == 0x24);

struct MethodTable {
  std::array<std::string, kFunctionCount> docs;  // "name(params)\n--\n\n"
  std::array<PyMethodDef, kFunctionCount> defs;
};

template <std::size_t... I>
void fill_defs(MethodTable& t, std::index_sequence<I...>) {
  ((t.defs[I] = PyMethodDef{kFunctions[I].name,
                            kFunctions[I].arity > 0 ? as_pycfunction(&fastcall_entry<I>)
                                                    : as_pycfunction(&noargs_entry<I>),
                            kFunctions[I].arity > 0 ? kFlagsWithParams : kFlagsNoParams,
                            t.docs[I].c_str()}),
   ...);
}

// Built once and kept for the process: function objects point into it.
MethodTable& method_table() {
  static MethodTable* table = [] {
    auto* t = new MethodTable{};
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
      const FunctionSpec& f = kFunctions[i];
      std::string& doc = t->docs[i];
      doc = f.name;
      doc += '(';
      for (std::size_t p = 0; p < f.arity; ++p) {
        if (p > 0) doc += ", ";
        doc += f.params[p];
        if (p >= f.required) doc += "=None";
      }
      doc += ")\n--\n\n";
    }
    fill_defs(*t, std::make_index_sequence<kFunctionCount>{});
    return t;
  }();
  return *table;
}

// ---- module -----------------------------------------------------------------

// Appends `name` to __all__ (created on first use), then sets the attribute.
int add_export(PyObject* module, PyObject* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (PyList_Append(all.get(), name) < 0) return -1;
  return PyObject_SetAttr(module, name, value);
}

int add_exports(PyObject* module) {
  constexpr ErrorClass kExported[] = {ErrorClass::Base, ErrorClass::Validation,
                                      ErrorClass::Contract, ErrorClass::Compatibility};
  for (ErrorClass which : kExported) {
    PyObject* cls = exception_class(which);
    if (!cls) {
      raise_invariant("Failed to initialize new exception type.");
      return -1;
    }
    Ref name(PyType_GetName(reinterpret_cast<PyTypeObject*>(cls)));
    if (!name || add_export(module, name.get(), cls) < 0) return -1;
  }

  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  MethodTable& table = method_table();
  for (PyMethodDef& def : table.defs) {
    Ref fn(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!fn) return -1;
    Ref name(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name || add_export(module, name.get(), fn.get()) < 0) return -1;
  }
  return 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_ostrel: the execution slot expects a module object");
    return -1;
  }
  PyObject* result = guarded([&]() -> PyObject* {
    return add_exports(module) == 0 ? Py_NewRef(Py_None) : nullptr;
  });
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_ostrel",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods
    g_slots,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

}  // namespace
}  // namespace ostrel::py

PyMODINIT_FUNC PyInit__ostrel() { return PyModuleDef_Init(&ostrel::py::g_module); }
