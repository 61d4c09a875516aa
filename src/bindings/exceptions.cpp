#include "exceptions.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::py {

namespace {

// A reference filled once and kept for the rest of the process.
//
// The interpreter lock alone does not make the fill exclusive: creating a
// class allocates, an allocation can run the garbage collector, and a
// finalizer written in Python can let another thread run and reach the same
// empty cell. So the filler marks the cell busy; a second thread that finds
// it busy waits with the interpreter lock released, which lets the filler
// (who holds the lock while creating) finish. The mutex is never held while
// waiting for the interpreter lock, so the two locks cannot deadlock.
class OnceCell {
 public:
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (PyObject* v = value_.load(std::memory_order_relaxed)) return v;
      if (!filling_) break;
      if (filler_ == std::this_thread::get_id()) {
        // Re-entered from code run by our own fill (a finalizer).
        PyErr_SetString(PyExc_RuntimeError, "_ostrel exception class requested while being created");
        return nullptr;
      }
      lock.unlock();
      Py_BEGIN_ALLOW_THREADS
      {
        std::unique_lock wait(mutex_);
        done_.wait(wait, [this] { return !filling_; });
      }
      Py_END_ALLOW_THREADS
      lock.lock();
    }
    filling_ = true;
    filler_ = std::this_thread::get_id();
    lock.unlock();

    PyObject* made = make();

    lock.lock();
    filling_ = false;
    filler_ = {};
    if (made) value_.store(made, std::memory_order_release);
    done_.notify_all();
    return made;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::condition_variable done_;
  bool filling_ = false;
  std::thread::id filler_;
};

struct ClassRow {
  const char* qualified_name;
  ErrorClass base;  // Base for the three subclasses
};

constexpr ClassRow kClasses[] = {
    {"_ostrel.OstrelError", ErrorClass::Base},
    {"_ostrel.OstrelValidationError", ErrorClass::Base},
    {"_ostrel.OstrelContractError", ErrorClass::Base},
    {"_ostrel.OstrelCompatibilityError", ErrorClass::Base},
    {"_ostrel.InternalInvariantError", ErrorClass::Invariant},
};

OnceCell g_classes[std::size(kClasses)];

ErrorClass class_for_category(std::string_view category) {
  if (category == "data") return ErrorClass::Contract;
  if (category == "compatibility") return ErrorClass::Compatibility;
  if (category == "validation") return ErrorClass::Validation;
  return ErrorClass::Base;
}

bool set_text_attr(PyObject* obj, const char* name, std::string_view value) {
  Ref s = text(value);
  return s && PyObject_SetAttrString(obj, name, s.get()) == 0;
}

// Lets a text go as soon as it has become a str: a value quoted in a
// message may be huge, and each of its copies would otherwise live on until
// the exception is raised.
void release(std::string& s) { std::string().swap(s); }

// The descriptor's JSON text as a str. A value quoted in a message may be
// huge and the text holds it twice, so where the message needs no escapes
// the str is joined from the message and context strs already made, which
// are then its only other copies.
Ref descriptor_text(const ErrorDescriptor& d, PyObject* message, PyObject* context_text, std::string& quoted_message) {
  std::string head = d.json_head();
  std::string middle = d.json_middle();
  Ref parts;
  if (quoted_message.empty()) {
    head += '"';
    middle.insert(0, 1, '"');
    Ref h = text(head), m = text(middle), tail(PyUnicode_FromString("}"));
    if (!h || !m || !tail) return {};
    parts = Ref(PyTuple_Pack(5, h.get(), message, m.get(), context_text, tail.get()));
  } else {
    Ref h = text(head), q = text(quoted_message), m = text(middle), tail(PyUnicode_FromString("}"));
    release(quoted_message);
    if (!h || !q || !m || !tail) return {};
    parts = Ref(PyTuple_Pack(5, h.get(), q.get(), m.get(), context_text, tail.get()));
  }
  if (!parts) return {};
  Ref empty(PyUnicode_FromString(""));
  if (!empty) return {};
  return Ref(PyUnicode_Join(empty.get(), parts.get()));
}

// Builds and raises the structured exception around `message` (the str of
// d.message); false (error pending) when a step fails, so that the caller
// can fall back. The texts are released on the way.
bool raise_structured(PyObject* cls, ErrorDescriptor& d, PyObject* message, std::string& context_json,
                      std::string& quoted_message) {
  Ref exc(PyObject_CallFunctionObjArgs(cls, message, nullptr));
  if (!exc) return false;
  if (!set_text_attr(exc.get(), "category", d.category) ||
      !set_text_attr(exc.get(), "code", d.code) ||
      !set_text_attr(exc.get(), "severity", d.severity) ||
      !set_text_attr(exc.get(), "remediation_hint", d.remediation_hint)) {
    return false;
  }
  Ref context_text = text(context_json);
  release(context_json);
  if (!context_text) return false;
  Ref descriptor = descriptor_text(d, message, context_text.get(), quoted_message);
  if (!descriptor) return false;
  Ref json_name(PyUnicode_FromString("json"));
  if (!json_name) return false;
  Ref json_module(PyImport_Import(json_name.get()));
  if (!json_module) return false;
  Ref loads(PyObject_GetAttrString(json_module.get(), "loads"));
  if (!loads) return false;
  Ref context(PyObject_CallFunctionObjArgs(loads.get(), context_text.get(), nullptr));
  if (!context) return false;
  if (PyObject_SetAttrString(exc.get(), "context", context.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "context_json", context_text.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "descriptor_json", descriptor.get()) < 0) {
    return false;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return true;
}

// A plain OstrelError carrying `message`.
void raise_plain_object(PyObject* message) {
  PyObject* cls = exception_class(ErrorClass::Base);
  if (!cls) {
    raise_invariant("Failed to initialize new exception type.");
    return;
  }
  Ref exc(PyObject_CallFunctionObjArgs(cls, message, nullptr));
  if (!exc) return;
  PyErr_SetObject(cls, exc.get());
}

}  // namespace

PyObject* exception_class(ErrorClass which) {
  const auto index = static_cast<std::size_t>(which);
  return g_classes[index].get([which, index]() -> PyObject* {
    PyObject* base = nullptr;
    if (which == ErrorClass::Base) {
      base = PyExc_Exception;
    } else if (which == ErrorClass::Invariant) {
      base = PyExc_BaseException;
    } else {
      base = exception_class(kClasses[index].base);
      if (!base) return nullptr;
    }
    return PyErr_NewExceptionWithDoc(kClasses[index].qualified_name, nullptr, base, nullptr);
  });
}

void raise_invariant(std::string_view message) {
  PendingError cause = take_error();

  PyObject* cls = exception_class(ErrorClass::Invariant);
  if (!cls) return;  // the failure to create the class is what gets raised
  Ref text_obj = text(message);
  if (!text_obj) return;
  Ref exc(PyObject_CallFunctionObjArgs(cls, text_obj.get(), nullptr));
  if (!exc) return;
  if (cause.value) PyException_SetCause(exc.get(), cause.value.release());
  PyErr_SetObject(cls, exc.get());
}

void raise_plain(std::string_view message) {
  Ref text_obj = text(message);
  if (!text_obj) return;
  raise_plain_object(text_obj.get());
}

void raise_contract_error(ContractError&& error) {
  // Everything that may throw (allocation) happens before any Python object
  // is held. Each text is dropped once the next form of it exists: the error
  // once described, the context once written.
  ErrorDescriptor d = error.descriptor();
  { ContractError done = std::move(error); }
  std::string context_json = d.context_json();
  decltype(d.context)().swap(d.context);
  std::string quoted_message;
  if (!json_string_is_plain(d.message)) append_json_string(quoted_message, d.message);

  PyObject* cls = exception_class(class_for_category(d.category));
  if (!cls) {
    raise_invariant("Failed to initialize new exception type.");
    return;
  }
  Ref message = text(d.message);
  if (!message) {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return;
    PyErr_Clear();
    raise_plain(d.message);
    return;
  }
  release(d.message);
  if (raise_structured(cls, d, message.get(), context_json, quoted_message)) return;
  // The fallback stands in for a failed build of the exception, never for an
  // interrupt: what is not an Exception (KeyboardInterrupt, SystemExit, raised
  // by a signal handler that ran inside json.loads) goes on as it is.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return;
  PyErr_Clear();
  raise_plain_object(message.get());
}

void abort_escaped() noexcept {
  std::fputs("_ostrel: a failure escaped the module boundary; aborting\n", stderr);
  std::abort();
}

}  // namespace ostrel::py
