// The ostrel._tools extension module: diagnostics over the contract
// documents (lint, locate, plan explanations, JSON Schemas, rule tables) and
// the Arrow table readers.
// Kept apart from _ostrel, whose surface is fixed; the Python wrappers live
// in ostrel.diagnostics, ostrel.tables and (for the JSON Schemas) ostrel._schema.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../py.hpp"
#include "diagnostics.hpp"
#include "json_schema.hpp"
#include "rules.hpp"
#include "tables.hpp"

namespace ostrel::py {
namespace {

// A str or None for an optional text.
PyObject* text_or_none(const std::optional<std::string>& s) {
  // Tests presence, not content: an engaged but empty string becomes "", and only a missing one
  // becomes None.
  if (!s) return Py_NewRef(Py_None);
  return text(*s).release();
}

// As with texts, a present 0 becomes the int 0, not None. The result is a new reference, or null
// with an error set.
PyObject* size_or_none(const std::optional<std::size_t>& n) {
  if (!n) return Py_NewRef(Py_None);
  return PyLong_FromSize_t(*n);
}

// An empty result means a ValueError is already pending, so callers return null at once. It needs
// the interpreter lock for that reason.
std::optional<diag::DocKind> kind_of(const char* data, Py_ssize_t size) {
  auto kind = diag::doc_kind(std::string_view(data, static_cast<std::size_t>(size)));
  if (!kind) PyErr_Format(PyExc_ValueError, "unknown document kind '%s'", data);
  return kind;
}

// Turns a C++ failure into a pending MemoryError or RuntimeError and a null return. Bodies must
// throw only types derived from std::exception: anything else runs into noexcept and ends the
// process. Refs held by the body are dropped during unwinding, so the lock must be held whenever
// an exception leaves it.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// Works in three steps: the arguments and kind are checked under the lock, the walk runs without
// it, and the findings become tuples once it is held again.
PyObject* lint(PyObject*, PyObject* args) {
  const char *kind_text, *text;
  Py_ssize_t kind_size, size;
  if (!PyArg_ParseTuple(args, "s#s#:lint", &kind_text, &kind_size, &text, &size)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto kind = kind_of(kind_text, kind_size);
    if (!kind) return nullptr;
    // The walk touches no Python object (the text is the argument's own UTF-8
    // buffer, kept alive by the call), so the lock is let go: the command line
    // lints a large file on a second thread while the contract module validates it.
    std::vector<diag::Finding> findings;
    // Carries a throw across the unlocked region. An exception leaving the block directly would
    // skip the reacquire at its end, and the handlers in guarded would then call into Python
    // without the lock.
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
      findings = diag::lint(*kind, std::string_view(text, static_cast<std::size_t>(size)));
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) std::rethrow_exception(failure);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const diag::Finding& f : findings) {
      // The py:: is needed because the local `text`, the document pointer, hides the function of
      // that name.
      Ref path = py::text(f.path), message = py::text(f.message);
      Ref line(PyLong_FromSize_t(f.line)), column(PyLong_FromSize_t(f.column));
      Ref suggestion(text_or_none(f.suggestion));
      // One check covers all five, since PyTuple_Pack must not be given a null. Whichever objects
      // were made are freed by their Refs.
      if (!path || !message || !line || !column || !suggestion) return nullptr;
      // The tuple and the list each take references of their own, so the Refs here still drop
      // theirs.
      Ref item(PyTuple_Pack(5, path.get(), line.get(), column.get(), message.get(), suggestion.get()));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// Unlike lint, this keeps the interpreter lock throughout. None means nothing was located, while
// null means an error is pending.
PyObject* locate(PyObject*, PyObject* args) {
  const char *kind_text, *text;
  Py_ssize_t kind_size, size;
  if (!PyArg_ParseTuple(args, "s#s#:locate", &kind_text, &kind_size, &text, &size)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto kind = kind_of(kind_text, kind_size);
    if (!kind) return nullptr;
    auto loc = diag::locate(*kind, std::string_view(text, static_cast<std::size_t>(size)));
    if (!loc) return Py_NewRef(Py_None);
    Ref path = py::text(loc->path);
    // Each of these three may be None on its own, so a path can come back without a position.
    Ref line(size_or_none(loc->line)), column(size_or_none(loc->column)), note(text_or_none(loc->note));
    if (!path || !line || !column || !note) return nullptr;
    return PyTuple_Pack(4, path.get(), line.get(), column.get(), note.get());
  });
}

PyObject* explain_plan(PyObject*, PyObject* args) {
  const char *schema, *model_input, *registry, *request;
  Py_ssize_t n0, n1, n2, n3;
  // Each s# fills a pointer and a Py_ssize_t length, so four documents need eight targets in this
  // order.
  if (!PyArg_ParseTuple(args, "s#s#s#s#:explain_plan", &schema, &n0, &model_input, &n1, &registry, &n2, &request,
                        &n3)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto sv = [](const char* p, Py_ssize_t n) { return std::string_view(p, static_cast<std::size_t>(n)); };
    auto report = diag::explain_plan_json(sv(schema, n0), sv(model_input, n1), sv(registry, n2), sv(request, n3));
    return text_or_none(report);
  });
}

PyObject* json_schema(PyObject*, PyObject* args) {
  const char* kind_text;
  Py_ssize_t kind_size;
  if (!PyArg_ParseTuple(args, "s#:json_schema", &kind_text, &kind_size)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto kind = kind_of(kind_text, kind_size);
    if (!kind) return nullptr;
    return py::text(diag::json_schema(*kind)).release();
  });
}

// The rules of a kind in check order: (record, name, message template,
// error code, subject) tuples; subject is "" for a Validation error.
PyObject* rules(PyObject*, PyObject* args) {
  const char* kind_text;
  Py_ssize_t kind_size;
  if (!PyArg_ParseTuple(args, "s#:rules", &kind_text, &kind_size)) return nullptr;
  return guarded([&]() -> PyObject* {
    // The kind is looked up only to reject an unknown name with a ValueError; of_kind below takes
    // the text itself.
    if (!kind_of(kind_text, kind_size)) return nullptr;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const Rule& r : rules::of_kind(std::string_view(kind_text, static_cast<std::size_t>(kind_size)))) {
      Ref record = py::text(r.record), name = py::text(r.name), message = py::text(r.message);
      // The error code is read from the descriptor of a violation built with empty arguments. It
      // is copied into a str before those temporaries go away.
      Ref code = py::text(rules::violation(r, {"", ""}).descriptor().code), subject = py::text(r.subject);
      if (!record || !name || !message || !code || !subject) return nullptr;
      Ref item(PyTuple_Pack(5, record.get(), name.get(), message.get(), code.get(), subject.get()));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// The part of each doc up to the "--" line is what the interpreter exposes as the text signature;
// the rest is __doc__. The null row ends the table.
PyMethodDef g_methods[] = {
    {"lint", lint, METH_VARARGS, "lint(kind, text)\n--\n\nKeys the records of a document skip: (path, line, column, message, suggestion) tuples."},
    {"locate", locate, METH_VARARGS, "locate(kind, text)\n--\n\nWhere the first failure lies: (path, line, column, note), or None."},
    {"explain_plan", explain_plan, METH_VARARGS,
     "explain_plan(schema_json, model_input_json, adapter_registry_json, request_json)\n--\n\nThe planner's reasons as JSON text, or None when a document does not load."},
    {"json_schema", json_schema, METH_VARARGS,
     "json_schema(kind)\n--\n\nThe JSON Schema (draft-07) of a document kind, as JSON text."},
    {"rules", rules, METH_VARARGS,
     "rules(kind)\n--\n\nThe rules of a document kind in check order: (record, name, message, code, subject) tuples."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs after the interpreter has added g_methods to the new module, so a name repeated in
// table_methods would replace the earlier function. Returns 0, or -1 with an error set, as the
// slot requires.
int exec_module(PyObject* module) { return PyModule_AddFunctions(module, table_methods); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The fields are positional. The size of 0 declares no per-module state, which is why the three
// trailing hooks can be null.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "ostrel._tools",
    "Diagnostics over the contract documents (see ostrel.diagnostics), and readers of Arrow tables (see ostrel.tables).",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace ostrel::py

// Returns the definition rather than a module: the interpreter creates the module from it and then
// runs the exec slot. The suffix after PyInit_ must match the last part of the module's import
// name.
PyMODINIT_FUNC PyInit__tools() { return PyModuleDef_Init(&ostrel::py::g_module); }
