// Python headers under the stable ABI of 3.11, and a small owning reference.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if Py_LIMITED_API + 0 != 0x030B0000
#error "_ostrel is built against the limited API of Python 3.11 exactly"
#endif

#include <string_view>
#include <utility>

namespace ostrel::py {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

 private:
  PyObject* p_ = nullptr;
};

// The pending exception, normalized, with its traceback attached; the
// error indicator is cleared.
struct PendingError {
  Ref type, value, traceback;
};

// PyErr_Fetch and friends are the only way to take a pending exception under
// the 3.11 limited API; headers of later versions mark them deprecated.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#elif defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#endif
inline PendingError take_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type) {
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
  }
  return {Ref(type), Ref(value), Ref(traceback)};
}

inline void restore_error(PendingError&& e) {
  PyErr_Restore(e.type.release(), e.value.release(), e.traceback.release());
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#elif defined(_MSC_VER)
#pragma warning(pop)
#endif

// A str from UTF-8 the core produced. Malformed bytes can only come from a
// core fault; they are replaced rather than turning a report into a crash.
inline Ref text(std::string_view s) {
  return Ref(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace ostrel::py
