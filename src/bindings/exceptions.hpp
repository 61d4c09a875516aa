// The module's exception classes and the conversion of core failures into
// Python exceptions.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "ostrel/error.hpp"
#include "py.hpp"

namespace ostrel::py {

enum class ErrorClass {
  Base,           // _ostrel.OstrelError
  Validation,     // _ostrel.OstrelValidationError
  Contract,       // _ostrel.OstrelContractError
  Compatibility,  // _ostrel.OstrelCompatibilityError
  Invariant,      // _ostrel.InternalInvariantError, outside Exception; not exported
};

// The process-wide class (a borrowed reference that lives for the process),
// created on first use; null with a Python error set if it cannot be made.
PyObject* exception_class(ErrorClass which);

// Raises the InternalInvariantError carrying `message`. A Python error that
// is pending at the time becomes its __cause__.
void raise_invariant(std::string_view message);

// Raises the exception of the error's category with its descriptor
// attributes, or a plain OstrelError(message) when that cannot be built.
// The error is used up: its texts are let go as the exception is built.
void raise_contract_error(ContractError&& error);

// Raises a plain OstrelError(message) with no descriptor attributes.
void raise_plain(std::string_view message);

// Runs `body` (which returns a new reference or null with an error set) so
// that no C++ exception reaches the interpreter.
template <class Body>
PyObject* guarded(Body&& body) noexcept;

[[noreturn]] void abort_escaped() noexcept;

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  // A throw from inside a handler would otherwise unwind into the
  // interpreter; there is no sound way on from there.
  try {
    return body();
  } catch (const InvariantViolation& e) {
    try {
      raise_invariant(e.message);
    } catch (...) {
      abort_escaped();
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      raise_invariant(std::string("unexpected failure inside _ostrel: ") + e.what());
    } catch (...) {
      abort_escaped();
    }
  } catch (...) {
    try {
      raise_invariant("unexpected failure inside _ostrel");
    } catch (...) {
      abort_escaped();
    }
  }
  return nullptr;
}

}  // namespace ostrel::py
