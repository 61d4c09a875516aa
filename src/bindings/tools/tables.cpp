// Readers of relation and fold tables from Arrow data (the PyCapsule
// protocol of the Arrow C data and stream interfaces), for ostrel.tables.
// Each reader lives in a capsule; the Python side drives it batch by batch
// or hands it a whole stream, which is read with the interpreter lock let go.
#include "tables.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "table_rows.hpp"

namespace ostrel::py {
namespace {

using tables::FoldTableReader;
using tables::RelationReader;
using tables::SortedRelationHasher;
using Reader = std::variant<RelationReader, SortedRelationHasher, FoldTableReader>;

// The tag given to PyCapsule_New and asked for again at each PyCapsule_GetPointer. A capsule with
// another tag, or an object that is no capsule, yields null with a Python error set, so the cast
// to Reader* is reached with a pointer that make() stored.
constexpr const char* kCapsule = "ostrel._tools.table_reader";

// Destructor of the capsules made by make(): the capsule is the sole owner of its Reader, and
// deleting the variant destroys whichever of the three readers it holds.
void drop_reader(PyObject* capsule) {
  delete static_cast<Reader*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// Borrowed pointer, null with a Python error set. It stays valid for a whole call, also while the
// interpreter lock is let go, because the caller's argument tuple keeps the capsule alive.
Reader* reader_of(PyObject* capsule) {
  return static_cast<Reader*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// The reader of a capsule as a T, or null with a Python error set.
template <class T>
T* reader_as(PyObject* capsule) {
  Reader* reader = reader_of(capsule);
  if (!reader) return nullptr;
  // All three kinds share one capsule name, so the name check alone cannot tell them apart. A fold
  // reader passed where a relation reader is wanted gets this far, and get_if turns it into null.
  T* r = std::get_if<T>(reader);
  if (!r) {
    PyErr_SetString(PyExc_TypeError, std::is_same_v<T, RelationReader>       ? "not a relation reader"
                                     : std::is_same_v<T, SortedRelationHasher> ? "not a relation hasher"
                                                                               : "not a fold reader");
  }
  return r;
}

// Runs `body`, turning C++ failures into Python ones.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  // Bad input becomes TypeError or ValueError, while an invariant violation becomes an ordinary
  // RuntimeError. The bad_alloc handler has to stand before the one for std::exception, its base
  // class, or running out of memory would be reported as RuntimeError.
  try {
    return body();
  } catch (const arrow::BadInput& e) {
    PyErr_SetString(e.wrong_type ? PyExc_TypeError : PyExc_ValueError, e.message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const InvariantViolation& e) {
    PyErr_SetString(PyExc_RuntimeError, e.message.c_str());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  // Reached only from a handler, each of which has set a Python error; null without a pending
  // error would itself be an error to the interpreter.
  return nullptr;
}

// Runs `work` with the interpreter lock let go; a C++ failure is carried
// back across and rethrown with the lock held.
template <class Work>
void unlocked(Work&& work) {
  // Declared ahead of the macro because Py_BEGIN_ALLOW_THREADS opens a block that
  // Py_END_ALLOW_THREADS closes; the pointer has to outlive that block.
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS
  try {
    // The work must not create, release or inspect Python objects or set a Python error, since
    // this thread does not hold the lock here. Callers leave their results in captured C++
    // variables and convert them afterwards.
    work();
  } catch (...) {
    // An exception that left the block directly would skip Py_END_ALLOW_THREADS, and the handlers
    // in guarded() would then call the Python API without the lock.
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (failure) std::rethrow_exception(failure);
}

// A failure as the tuple ostrel.tables raises from: (category, code,
// severity, message, remediation hint, context JSON, descriptor JSON).
PyObject* error_tuple(const ContractError& error) {
  // One descriptor feeds all seven texts, so the single fields and the two JSON forms describe the
  // same failure.
  const ErrorDescriptor d = error.descriptor();
  Ref parts[] = {text(d.category), text(d.code), text(d.severity), text(d.message), text(d.remediation_hint),
                 text(d.context_json()), text(d.json())};
  // A text that could not be made has left a Python error pending, so null is passed on as it is.
  for (const Ref& p : parts) {
    if (!p) return nullptr;
  }
  // PyTuple_Pack takes references of its own, and the Refs drop theirs on return. The order is
  // what the Python side unpacks by.
  return PyTuple_Pack(7, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(), parts[4].get(),
                      parts[5].get(), parts[6].get());
}

// Contract failures travel as return values here, not as raised exceptions: a new reference to
// None means no failure, and null means that building the tuple itself failed.
PyObject* error_or_none(const std::optional<ContractError>& error) {
  return error ? error_tuple(*error) : Py_NewRef(Py_None);
}

// Pairs the failure with its row number as (row, error tuple), or gives None when there was no
// failure.
PyObject* row_failure(const std::optional<tables::RowFailure>& f) {
  if (!f) return Py_NewRef(Py_None);
  Ref row(PyLong_FromUnsignedLongLong(f->row)), error(error_tuple(f->error));
  if (!row || !error) return nullptr;
  return PyTuple_Pack(2, row.get(), error.get());
}

// Column names from a tuple of str or None.
template <std::size_t N>
bool names_of(PyObject* seq, std::array<std::string, N>& out) {
  // The length has to match exactly, because a name's position decides which column it stands for.
  if (!PyTuple_Check(seq) || PyTuple_Size(seq) != static_cast<Py_ssize_t>(N)) {
    PyErr_Format(PyExc_TypeError, "expected a tuple of %zu column names", N);
    return false;
  }
  for (std::size_t k = 0; k < N; ++k) {
    PyObject* item = PyTuple_GetItem(seq, static_cast<Py_ssize_t>(k));
    // None leaves the entry as it was, which is an empty string in the freshly made arrays the
    // callers pass.
    if (item == Py_None) continue;
    Py_ssize_t size;
    const char* s = PyUnicode_AsUTF8AndSize(item, &size);
    // An item that is neither str nor None ends up here with the TypeError already set by the
    // conversion.
    if (!s) return false;
    out[k].assign(s, static_cast<std::size_t>(size));
  }
  return true;
}

// Moves the structure out of a capsule of the Arrow PyCapsule protocol,
// marking the capsule's own released as the protocol asks of a consumer.
template <class T>
bool take(PyObject* capsule, const char* name, arrow::Owned<T>& out) {
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (!p) return false;
  // A null release callback is how the Arrow C interfaces mark a structure as released, so a
  // capsule passed a second time gets a ValueError instead of its stale pointers being read.
  if (!p->release) {
    PyErr_Format(PyExc_ValueError, "the %s capsule was consumed already", name);
    return false;
  }
  out.reset();
  // The structure is copied bitwise and then the source's callback is cleared, which together make
  // a move. Without the clearing, both the capsule's destructor and the new owner would release
  // the same buffers.
  out.value = *p;
  p->release = nullptr;
  return true;
}

// Takes ownership of the reader in either outcome. When PyCapsule_New fails there is no capsule to
// run drop_reader, so the reader is deleted here.
PyObject* make(Reader* reader) {
  PyObject* capsule = PyCapsule_New(reader, kCapsule, drop_reader);
  if (!capsule) delete reader;
  return capsule;
}

// Parses the options and wraps a new RelationReader in a capsule. The two strings are matched
// loosely: a mode other than "rows" means Whole, and a keep other than "text" or "samples" means
// Checks, with no error raised.
PyObject* relation_reader(PyObject*, PyObject* args) {
  PyObject* names_arg;
  const char* mode;
  const char* keep;
  int document, canonical;
  if (!PyArg_ParseTuple(args, "Ossii:relation_reader", &names_arg, &mode, &keep, &document, &canonical)) return nullptr;
  return guarded([&]() -> PyObject* {
    RelationReader::Columns::Names names;
    if (!names_of(names_arg, names)) return nullptr;
    RelationReader::Options o;
    o.mode = std::string_view(mode) == "rows" ? RelationReader::Mode::Rows : RelationReader::Mode::Whole;
    const std::string_view k(keep);
    o.keep = k == "text"      ? relations::RelationIndex::Keep::Text
             : k == "samples" ? relations::RelationIndex::Keep::Samples
                              : relations::RelationIndex::Keep::Checks;
    o.document = document != 0;
    o.canonical = canonical != 0;
    // The in_place_type tag picks the variant's alternative, so the reader is built directly
    // inside the variant.
    return make(new Reader(std::in_place_type<RelationReader>, std::move(names), o));
  });
}

// Same shape as relation_reader, with column names as the only setting; the capsule then serves
// feed, read_stream, hasher_text and hasher_finish.
PyObject* relation_hasher(PyObject*, PyObject* args) {
  PyObject* names_arg;
  if (!PyArg_ParseTuple(args, "O:relation_hasher", &names_arg)) return nullptr;
  return guarded([&]() -> PyObject* {
    RelationReader::Columns::Names names;
    if (!names_of(names_arg, names)) return nullptr;
    return make(new Reader(std::in_place_type<SortedRelationHasher>, std::move(names)));
  });
}

PyObject* fold_reader(PyObject*, PyObject* args) {
  PyObject* names_arg;
  const char* id;
  Py_ssize_t id_size;
  // With "s#" the id comes with its byte length and may hold null characters, which plain "s"
  // would refuse. The pointer belongs to the argument str, hence the copy into a std::string
  // below.
  if (!PyArg_ParseTuple(args, "Os#:fold_reader", &names_arg, &id, &id_size)) return nullptr;
  return guarded([&]() -> PyObject* {
    FoldTableReader::Names names;
    if (!names_of(names_arg, names)) return nullptr;
    return make(new Reader(std::in_place_type<FoldTableReader>, std::move(names),
                           std::string(id, static_cast<std::size_t>(id_size))));
  });
}

// One batch into any reader; a hasher's failure (rows that changed since
// they were checked) comes back as a Problem.
Problem feed_one(Reader& reader, const ArrowSchema& schema, ArrowArray& array, std::optional<std::uint64_t> first) {
  // Runs with the interpreter lock let go, from both feed and read_stream. The branches are chosen
  // at compile time because the three feed functions differ: only the relation reader takes a
  // first row, and only the hasher returns a Problem.
  return std::visit(
      [&](auto& r) -> Problem {
        using T = std::remove_cvref_t<decltype(r)>;
        // The schema is bound again ahead of each batch, so calls to feed on one reader may each
        // bring their own schema capsule.
        r.bind(schema);
        if constexpr (std::is_same_v<T, RelationReader>) {
          r.feed(array, first);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, SortedRelationHasher>) {
          return r.feed(array);
        } else {
          r.feed(array);
          return std::nullopt;
        }
      },
      reader);
}

// None when the batch was taken, otherwise the error tuple for the Python side to raise from.
PyObject* failure_result(Problem p) {
  if (!p) return Py_NewRef(Py_None);
  return error_tuple(*p);
}

// feed(reader, schema_capsule, array_capsule, first_row or None)
PyObject* feed(PyObject*, PyObject* args) {
  PyObject *capsule, *schema_capsule, *array_capsule, *first_arg;
  if (!PyArg_ParseTuple(args, "OOOO:feed", &capsule, &schema_capsule, &array_capsule, &first_arg)) return nullptr;
  Reader* reader = reader_of(capsule);
  if (!reader) return nullptr;
  return guarded([&]() -> PyObject* {
    std::optional<std::uint64_t> first;
    if (first_arg != Py_None) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(first_arg);
      // The conversion signals failure by returning the largest unsigned value, which is also a
      // legal result, so the error indicator decides. A negative or too large number ends here
      // with OverflowError.
      if (PyErr_Occurred()) return nullptr;
      first = v;
    }
    // The schema is only borrowed and its capsule stays usable, whereas the array is moved out
    // below. One schema capsule can therefore go with many arrays, but each array capsule feeds
    // one call.
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule, "arrow_schema"));
    if (!schema) return nullptr;
    arrow::Owned<ArrowArray> array;
    if (!take(array_capsule, "arrow_array", array)) return nullptr;
    Problem p;
    unlocked([&] { p = feed_one(*reader, *schema, array.value, first); });
    return failure_result(std::move(p));
  });
}

// read_stream(reader, stream_capsule, progress or None): every batch of the
// stream, in order; `progress(rows)` after each batch.
PyObject* read_stream(PyObject*, PyObject* args) {
  PyObject *capsule, *stream_capsule, *progress;
  if (!PyArg_ParseTuple(args, "OOO:read_stream", &capsule, &stream_capsule, &progress)) return nullptr;
  Reader* reader = reader_of(capsule);
  if (!reader) return nullptr;
  return guarded([&]() -> PyObject* {
    arrow::Owned<ArrowArrayStream> stream;
    if (!take(stream_capsule, "arrow_array_stream", stream)) return nullptr;
    arrow::Owned<ArrowSchema> schema;
    int status = 0;
    // The stream's callbacks may do slow work such as reading a file, so they run without the
    // lock, as do the batches below.
    unlocked([&] { status = stream->get_schema(stream.get(), schema.get()); });
    auto stream_failed = [&](int code) -> PyObject* {
      // Called with the lock held, as it sets a Python error. The producer's own message is
      // preferred; when it offers none, the status is read as an errno value, which is what the
      // stream interface returns.
      const char* why = stream->get_last_error ? stream->get_last_error(stream.get()) : nullptr;
      PyErr_Format(PyExc_ValueError, "the table could not be read: %s", why ? why : std::strerror(code));
      return nullptr;
    };
    if (status != 0) return stream_failed(status);
    std::uint64_t rows = 0;
    for (;;) {
      // A fresh owner for each round, so one batch is let go before the next is asked for and
      // memory does not grow with the length of the stream.
      arrow::Owned<ArrowArray> array;
      Problem p;
      bool done = false;
      unlocked([&] {
        status = stream->get_next(stream.get(), array.get());
        if (status != 0) return;
        // The stream interface reports its end as success with an already released array, so the
        // status has to be looked at first.
        if (!array->release) {
          done = true;
          return;
        }
        p = feed_one(*reader, schema.value, array.value, std::nullopt);
        // A running total, not the batch size: batches of 100 and 50 rows make progress receive
        // 100 and then 150.
        rows += static_cast<std::uint64_t>(array->length);
      });
      if (status != 0) return stream_failed(status);
      // A rejected batch ends the reading before its progress call, with the failure returned, not
      // raised.
      if (p) return error_tuple(*p);
      if (done) break;
      if (progress != Py_None) {
        Ref r(PyObject_CallFunction(progress, "K", static_cast<unsigned long long>(rows)));
        if (!r) return nullptr;
      }
      // Lets Ctrl-C interrupt a long stream between batches. Batches fed up to then remain in the
      // reader.
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
    return Py_NewRef(Py_None);
  });
}

// relation_finish(reader) -> (rows, error, fingerprint, document) for a
// whole-table reader.
PyObject* relation_finish(PyObject*, PyObject* args) {
  PyObject* capsule;
  int want_fingerprint;
  if (!PyArg_ParseTuple(args, "Op:relation_finish", &capsule, &want_fingerprint)) return nullptr;
  auto* r = reader_as<RelationReader>(capsule);
  if (!r) return nullptr;
  return guarded([&]() -> PyObject* {
    Problem p;
    std::string fingerprint;
    // The whole-table checks run without the lock, and the fingerprint is computed only when they
    // pass and the caller asked for it.
    unlocked([&] {
      p = r->finish();
      if (!p && want_fingerprint) fingerprint = r->fingerprint();
    });
    Ref rows(PyLong_FromUnsignedLongLong(r->rows()));
    Ref error(error_or_none(p));
    Ref digest(fingerprint.empty() ? Py_NewRef(Py_None) : text(fingerprint).release());
    // The condition groups as (p or empty document), so a failed table never hands out its text.
    Ref document(p || r->document().empty() ? Py_NewRef(Py_None) : text(r->document()).release());
    // Swapping with an empty string gives the memory back at once, where clear() could keep the
    // capacity for as long as the capsule lives. The Python str made above is a separate copy.
    std::string().swap(r->document());
    if (!rows || !error || !digest || !document) return nullptr;
    return PyTuple_Pack(4, rows.get(), error.get(), digest.get(), document.get());
  });
}

// relation_reserve(reader, rows): room for a table whose size is known.
PyObject* relation_reserve(PyObject*, PyObject* args) {
  PyObject* capsule;
  unsigned long long rows;
  if (!PyArg_ParseTuple(args, "OK:relation_reserve", &capsule, &rows)) return nullptr;
  auto* r = reader_as<RelationReader>(capsule);
  if (!r) return nullptr;
  return guarded([&]() -> PyObject* {
    // Runs with the lock held; a C++ allocation failure comes out as MemoryError through
    // guarded().
    r->reserve(rows);
    return Py_NewRef(Py_None);
  });
}

// relation_failures(reader) -> (rows, decode failure, row failure), each
// failure (row, error) or None, for a row reader.
PyObject* relation_failures(PyObject*, PyObject* args) {
  PyObject* capsule;
  if (!PyArg_ParseTuple(args, "O:relation_failures", &capsule)) return nullptr;
  auto* r = reader_as<RelationReader>(capsule);
  if (!r) return nullptr;
  return guarded([&]() -> PyObject* {
    Ref rows(PyLong_FromUnsignedLongLong(r->rows()));
    // Two separate results: a row that could not be decoded and a row that was decoded but failed
    // a check. Either, both or neither may be None.
    Ref decode(row_failure(r->decode_failure())), rule(row_failure(r->row_failure()));
    if (!rows || !decode || !rule) return nullptr;
    return PyTuple_Pack(3, rows.get(), decode.get(), rule.get());
  });
}

// relation_canonical(reader) -> (text bytes, ends bytes of int64): the
// canonical texts of the last batch's rows.
PyObject* relation_canonical(PyObject*, PyObject* args) {
  PyObject* capsule;
  if (!PyArg_ParseTuple(args, "O:relation_canonical", &capsule)) return nullptr;
  auto* r = reader_as<RelationReader>(capsule);
  if (!r) return nullptr;
  return guarded([&]() -> PyObject* {
    const std::string& t = r->canonical_text();
    const auto& ends = r->canonical_ends();
    Ref data(PyBytes_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
    // The offsets are handed over as raw 8-byte integers in the machine's byte order, so three
    // entries make 24 bytes. Both bytes objects are copies, which later batches cannot change.
    Ref offsets(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(ends.data()),
                                          static_cast<Py_ssize_t>(ends.size() * sizeof(std::int64_t))));
    if (!data || !offsets) return nullptr;
    return PyTuple_Pack(2, data.get(), offsets.get());
  });
}

// hasher_text(hasher, texts): canonical row texts (str items), in order.
PyObject* hasher_text(PyObject*, PyObject* args) {
  PyObject *capsule, *items;
  if (!PyArg_ParseTuple(args, "OO:hasher_text", &capsule, &items)) return nullptr;
  auto* h = reader_as<SortedRelationHasher>(capsule);
  if (!h) return nullptr;
  return guarded([&]() -> PyObject* {
    Ref it(PyObject_GetIter(items));
    if (!it) return nullptr;
    // The view passed to feed_text points into the item's own UTF-8 cache, so it must not be used
    // once the item is dropped at the end of the round.
    while (Ref item{PyIter_Next(it.get())}) {
      Py_ssize_t size;
      const char* s = PyUnicode_AsUTF8AndSize(item.get(), &size);
      if (!s) return nullptr;
      h->feed_text(std::string_view(s, static_cast<std::size_t>(size)));
    }
    // PyIter_Next returns null both at the end and when the iterator raised; only the error
    // indicator tells the two apart. Texts taken before such an error have already gone into the
    // hasher.
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(Py_None);
  });
}

PyObject* hasher_finish(PyObject*, PyObject* args) {
  PyObject* capsule;
  if (!PyArg_ParseTuple(args, "O:hasher_finish", &capsule)) return nullptr;
  auto* h = reader_as<SortedRelationHasher>(capsule);
  if (!h) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string hex;
    // Only the hashing runs without the lock; the str is made once it is held again.
    unlocked([&] { hex = h->finish(); });
    return text(hex).release();
  });
}

// fold_finish(reader, what, relations or None) -> (samples, folds, error,
// fingerprint, document). `what`: "check" (the fold set's own checks, and
// its fingerprint), "document" (its text, unchecked), "relations" (its own
// checks, then the relation reader's, then the checks between them).
PyObject* fold_finish(PyObject*, PyObject* args) {
  PyObject *capsule, *relations_capsule;
  const char* what_text;
  int want_fingerprint;
  if (!PyArg_ParseTuple(args, "OspO:fold_finish", &capsule, &what_text, &want_fingerprint, &relations_capsule)) {
    return nullptr;
  }
  auto* f = reader_as<FoldTableReader>(capsule);
  if (!f) return nullptr;
  RelationReader* rel = nullptr;
  // Both capsules are resolved before the lock is let go, since a wrong kind of reader sets a
  // Python error.
  if (relations_capsule != Py_None && !(rel = reader_as<RelationReader>(relations_capsule))) return nullptr;
  const std::string_view what(what_text);
  return guarded([&]() -> PyObject* {
    Problem p;
    std::string fingerprint, document;
    unlocked([&] {
      // Each step returns at its first failure, so a fault in the fold set hides any in the
      // relations. The lambda's return leaves only the unlocked work; the result tuple is still
      // built below.
      if ((p = f->finish())) return;
      const FoldSet& fs = f->fold_set();
      if (what == "document") {
        decode::Codec<FoldSet>::write(document, fs);
        return;
      }
      // Only "document" is compared by name. Otherwise the relations argument decides: when it is
      // given, the cross check runs and no fingerprint is made, even if one was requested.
      if (!rel && want_fingerprint) {
        // Checks the fold set on the way.
        std::optional<ContractError> err;
        if (auto digest = fold_set_fingerprint(fs, err)) fingerprint = std::move(*digest);
        p = std::move(err);
        return;
      }
      relations::FoldIndex fx(rel != nullptr);
      // Without relations this is the end of a plain check, whether or not it found a problem.
      if ((p = fx.build(fs)) || !rel) return;
      // Finishes the relation reader as well, so its index is complete before the cross check
      // reads it.
      if ((p = rel->finish())) return;
      p = relations::cross_check(rel->index(), fx, fs);
    });
    const FoldSet& fs = f->fold_set();
    // The counts are given on failure too, taken from the fold set as it was read.
    Ref samples(PyLong_FromSize_t(fs.sample_ids.size())), folds(PyLong_FromSize_t(fs.folds.size()));
    Ref error(error_or_none(p));
    Ref digest(fingerprint.empty() ? Py_NewRef(Py_None) : text(fingerprint).release());
    Ref doc(document.empty() ? Py_NewRef(Py_None) : text(document).release());
    if (!samples || !folds || !error || !digest || !doc) return nullptr;
    return PyTuple_Pack(5, samples.get(), folds.get(), error.get(), digest.get(), doc.get());
  });
}

}  // namespace

// Defined outside the unnamed namespace so that other sources can link to it. The functions take
// positional arguments only, and the interpreter reads entries until the null one at the end, so
// new entries go before it.
PyMethodDef table_methods[] = {
    {"relation_reader", relation_reader, METH_VARARGS,
     "relation_reader(names, mode, keep, document, canonical)\n--\n\nA reader of relation rows from Arrow batches."},
    {"relation_hasher", relation_hasher, METH_VARARGS,
     "relation_hasher(names)\n--\n\nHashes relation rows that come in observation id order."},
    {"fold_reader", fold_reader, METH_VARARGS, "fold_reader(names, fold_set_id)\n--\n\nA reader of a fold table."},
    {"feed", feed, METH_VARARGS, "feed(reader, schema, array, first_row)\n--\n\nOne Arrow batch into a reader."},
    {"read_stream", read_stream, METH_VARARGS,
     "read_stream(reader, stream, progress)\n--\n\nEvery batch of an Arrow stream into a reader."},
    {"relation_finish", relation_finish, METH_VARARGS,
     "relation_finish(reader, fingerprint)\n--\n\n(rows, error, fingerprint, document) of a whole-table reader."},
    {"relation_reserve", relation_reserve, METH_VARARGS,
     "relation_reserve(reader, rows)\n--\n\nRoom for a table of a known number of rows."},
    {"relation_failures", relation_failures, METH_VARARGS,
     "relation_failures(reader)\n--\n\n(rows, decode failure, row failure) of a row reader."},
    {"relation_canonical", relation_canonical, METH_VARARGS,
     "relation_canonical(reader)\n--\n\nThe canonical texts of the last batch's rows: (text, ends)."},
    {"hasher_text", hasher_text, METH_VARARGS, "hasher_text(hasher, texts)\n--\n\nCanonical row texts, in order."},
    {"hasher_finish", hasher_finish, METH_VARARGS, "hasher_finish(hasher)\n--\n\nThe fingerprint."},
    {"fold_finish", fold_finish, METH_VARARGS,
     "fold_finish(reader, what, fingerprint, relations)\n--\n\n(samples, folds, error, fingerprint, document)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ostrel::py
