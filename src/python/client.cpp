// The Client class. Its only state is an optional shared receipt store (filesystem,
// SQLite or PostgreSQL), fixed at construction; recording never stores implicitly.
// Every store call runs with the interpreter lock released: receipts go in as native
// copies and come out as native receipts, wrapped only once the lock is back.
#include "python/client.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/client_side.h"
#include "python/convert.h"
#include "python/cpp_object.h"
#include "python/py_receipt.h"
#include "python/record_verify.h"
#include "python/released_lock.h"
#include "storage/open_store.h"
#include "storage/rid_prefix.h"
#include "storage/storage_url.h"

namespace quillmere::python {
namespace {

using ClientObject = CppObject<std::shared_ptr<ReceiptStore>>;  // null: no storage configured

// The client's store; copied by callers that release the interpreter lock.
const std::shared_ptr<ReceiptStore>& store_of(PyObject* self) {
  return ClientObject::value(self);
}

// The store at `where`, opened without the interpreter lock (a database connection can
// take a while). Null with the exception set on failure.
std::shared_ptr<ReceiptStore> open_client_store(StoreAddress where) {
  SignalCheck signals;
  auto opened = interruptible(signals, [&](const Interruption&) { return open_store(where); });
  if (!opened) {
    if (signals.stopped()) {
      signals.raise_stopped();
      return nullptr;
    }
    raise_value_error(ErrorFamily::Store, opened.error());
    return nullptr;
  }
  return std::move(*opened);
}

// A failed store call: the exception that stopped it (Ctrl-C, a cancelled token), or
// StoreError (a ValueError) with the store's text.
PyObject* store_error(const SignalCheck& signals, std::string_view prefix,
                      const StorageError& error) {
  if (signals.stopped()) return signals.raise_stopped();
  return raise_value_error(ErrorFamily::Store, std::string(prefix) + error.display());
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kPathOnly[] = {"storage_path", nullptr};
    static const char* const kNames[] = {"storage_path", "storage_url", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* url_arg = nullptr;
    // Too many positional arguments get the message of the one-parameter form.
    if (PyTuple_GET_SIZE(args) > 1) {
      parse_args(args, nullptr, "|O:Client", kPathOnly, &path_arg);
      return nullptr;
    }
    if (!parse_args(args, kwargs, "|O$O:Client", kNames, &path_arg, &url_arg)) return nullptr;
    std::optional<std::string_view> storage_path;
    std::optional<std::string_view> storage_url;
    PyRef path_bytes;
    if (!convert_optional_path_str(path_arg, "storage_path", path_bytes, storage_path) ||
        !convert_optional_str(url_arg, "storage_url", storage_url)) {
      return nullptr;
    }
    std::shared_ptr<ReceiptStore> store;
    if (storage_path && storage_url) {
      return raise_value_error(ErrorFamily::Store, "Give storage_path or storage_url, not both");
    }
    if (storage_path || storage_url) {
      store = open_client_store(
          storage_path ? StoreAddress{StoreAddress::Kind::kPath, std::string(*storage_path)}
                       : StoreAddress{StoreAddress::Kind::kUrl, std::string(*storage_url)});
      if (!store) return nullptr;
    }
    return ClientObject::create(type, std::move(store));
  });
}

PyObject* record_work_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return record_work_call(args, kwargs, "OO|OOO:record_work");
}

PyObject* verify_receipt_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return verify_receipt_call(args, kwargs, "O:verify_receipt");
}

// A list of receipts, wrapped now that the interpreter lock is back.
PyObject* receipt_list(std::vector<Receipt>& receipts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(receipts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < receipts.size(); ++i) {
    PyObject* item = wrap_receipt(std::move(receipts[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

// Runs `call` on the client's store with the interpreter lock released: None for a write,
// the list of receipts for a lookup. Raises when the client has no store (`purpose`: what
// one would enable) and when the call fails (the store's text after `failure`).
template <class Call>
PyObject* on_store(PyObject* self, std::string_view purpose, std::string_view failure, Call call) {
  const std::shared_ptr<ReceiptStore> store = store_of(self);
  if (!store) {
    return raise_value_error(ErrorFamily::Store,
                             "Storage not configured. Create client with storage_path to enable " +
                                 std::string(purpose) + ".");
  }
  SignalCheck signals;
  auto result = interruptible(signals, [&](const Interruption&) { return call(*store); });
  if (!result) return store_error(signals, failure, result.error());
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    Py_RETURN_NONE;
  } else {
    return receipt_list(*result);
  }
}

PyObject* store_receipt_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"receipt", nullptr};
  PyObject* receipt_arg = nullptr;
  if (!parse_args(args, kwargs, "O:store_receipt", kNames, &receipt_arg)) return nullptr;
  const Receipt* receipt = convert_receipt(receipt_arg, "receipt");
  if (receipt == nullptr) return nullptr;
  // The receipt object stays alive (and, being immutable, unchanged) while the
  // lock is released; the store reference is held for the call too.
  const PyRef keep = PyRef::borrow(receipt_arg);
  return on_store(self, "storage", "Failed to store receipt: ", [&](ReceiptStore& store) {
    return store.store_receipt(*receipt);
  });
}

PyObject* list_receipts_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"workload_id", "trace_id", "limit", nullptr};
  PyObject* workload_arg = nullptr;
  PyObject* trace_arg = nullptr;
  PyObject* limit_arg = nullptr;
  if (!parse_args(args, kwargs, "|OOO:list_receipts", kNames, &workload_arg, &trace_arg,
                  &limit_arg)) {
    return nullptr;
  }
  std::optional<std::string_view> workload_id;
  std::optional<std::string_view> trace_id;
  ReceiptQuery query;
  if (!convert_optional_str(workload_arg, "workload_id", workload_id) ||
      !convert_optional_str(trace_arg, "trace_id", trace_id) ||
      !convert_optional_u64(limit_arg, "limit", query.limit)) {
    return nullptr;
  }
  if (workload_id) query.workload_id = std::string(*workload_id);
  if (trace_id) query.trace_id = std::string(*trace_id);
  return on_store(self, "listing", "Failed to query receipts: ", [&](ReceiptStore& store) {
    return store.query_receipts(std::move(query));
  });
}

PyObject* find_receipts_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"rid_prefix", "limit", nullptr};
  PyObject* prefix_arg = nullptr;
  PyObject* limit_arg = nullptr;
  if (!parse_args(args, kwargs, "O|O:find_receipts", kNames, &prefix_arg, &limit_arg)) {
    return nullptr;
  }
  std::string_view text;
  std::optional<uint64_t> limit;
  if (!convert_str(prefix_arg, "rid_prefix", text) ||
      !convert_optional_u64(limit_arg, "limit", limit)) {
    return nullptr;
  }
  auto prefix = rid_prefix_from_text(text);
  if (!prefix)
    return raise_value_error(ErrorFamily::Store, "Invalid rid_prefix: " + prefix.error());
  const size_t most = static_cast<size_t>(std::min<uint64_t>(limit.value_or(SIZE_MAX), SIZE_MAX));
  return on_store(self, "listing", "Failed to find receipts: ", [&](ReceiptStore& store) {
    return store.find_by_rid_prefix(*prefix, most);
  });
}

PyObject* store_receipts_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"receipts", nullptr};
  PyObject* receipts_arg = nullptr;
  if (!parse_args(args, kwargs, "O:store_receipts", kNames, &receipts_arg)) return nullptr;
  if (PyUnicode_Check(receipts_arg) || !PySequence_Check(receipts_arg)) {
    raise_wrong_type("receipts", receipts_arg, kKindSequence);
    return nullptr;
  }
  PyRef items = PyRef::steal(PySequence_Fast(receipts_arg, "receipts"));
  if (!items) {
    prefix_argument_error("receipts");
    return nullptr;
  }
  // Copies: the sequence may change under another thread while the lock is released.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<Receipt> batch;
  batch.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Receipt* receipt = convert_receipt(PySequence_Fast_GET_ITEM(items.get(), i), "receipts");
    if (receipt == nullptr) return nullptr;
    batch.push_back(*receipt);
  }
  return on_store(self, "storage", "Failed to store receipts: ", [&](ReceiptStore& store) {
    return store.store_receipts(batch);
  });
}

// Receipts copied per transaction; between batches pending signals (Ctrl-C) are run.
constexpr size_t kCopyBatch = 1000;

PyObject* copy_receipts_to_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"other", nullptr};
  PyObject* other_arg = nullptr;
  if (!parse_args(args, kwargs, "O:copy_receipts_to", kNames, &other_arg)) return nullptr;
  PyObject* type = client_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(other_arg, reinterpret_cast<PyTypeObject*>(type))) {
    raise_wrong_type("other", other_arg, "Client");
    return nullptr;
  }
  const std::shared_ptr<ReceiptStore> source = store_of(self);
  const std::shared_ptr<ReceiptStore> target = store_of(other_arg);
  if (!source || !target) {
    return raise_value_error(
        ErrorFamily::Store,
        "Storage not configured. Create both clients with storage_path or storage_url to copy "
        "receipts.");
  }
  SignalCheck signals;
  auto receipts =
      interruptible(signals, [&](const Interruption&) { return source->query_receipts({}); });
  if (!receipts) return store_error(signals, "Failed to query receipts: ", receipts.error());
  const std::span<const Receipt> all(*receipts);
  for (size_t start = 0; start < all.size(); start += kCopyBatch) {
    const auto batch = all.subspan(start, std::min(kCopyBatch, all.size() - start));
    if (auto stored = interruptible(
            signals, [&](const Interruption&) { return target->store_receipts(batch); });
        !stored) {
      return store_error(signals, "Failed to store receipts: ", stored.error());
    }
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
  return PyLong_FromSize_t(all.size());
}

DefTable kMethods{
    method_def<record_work_method>(
        "record_work",
        "record_work($self, workload_id, payload, tags=None, trace_id=None, parent_id=None)\n--\n\n"
        "Record a unit of work and produce a verifiable receipt.\n\n"
        "The receipt is not stored; call store_receipt to keep it.\n\n"
        "Args:\n"
        "    workload_id: Identifier for this unit of work (required)\n"
        "    payload: Work payload as a dictionary (required)\n"
        "    tags: Optional tags for categorization\n"
        "    trace_id: Optional trace ID for grouping related work units\n"
        "    parent_id: Optional parent receipt ID for DAG composition\n\n"
        "Returns:\n"
        "    PyReceipt: the sealed execution receipt\n\n"
        "Raises:\n"
        "    ValueError: If receipt creation fails"),
    method_def<verify_receipt_method>(
        "verify_receipt",
        "verify_receipt($self, receipt)\n--\n\n"
        "Verify receipt integrity and hash correctness.\n\n"
        "Args:\n"
        "    receipt: The receipt to verify\n\n"
        "Returns:\n"
        "    `True` if the receipt is valid, `False` if invalid.\n\n"
        "Raises:\n"
        "    ValueError: If verification fails due to error (not invalid receipt)"),
    method_def<store_receipt_method>(
        "store_receipt",
        "store_receipt($self, receipt)\n--\n\n"
        "Store a receipt in the configured storage backend.\n\n"
        "Args:\n"
        "    receipt: The receipt to store\n\n"
        "Returns:\n"
        "    Nothing on success, raises an error if storage is not configured or storage fails."),
    method_def<list_receipts_method>(
        "list_receipts",
        "list_receipts($self, workload_id=None, trace_id=None, limit=None)\n--\n\n"
        "List receipts matching the query criteria.\n\n"
        "Args:\n"
        "    workload_id: Only execution receipts of this workload (method_ref.method_id)\n"
        "    trace_id: Only execution receipts of this trace\n"
        "    limit: At most this many receipts\n\n"
        "Returns:\n"
        "    List of PyReceipt objects\n\n"
        "Raises:\n"
        "    ValueError: If storage is not configured or the query fails"),
    method_def<find_receipts_method>(
        "find_receipts",
        "find_receipts($self, rid_prefix, limit=None)\n--\n\n"
        "The stored receipts whose rid is or begins with rid_prefix, in rid order.\n\n"
        "Looked up by rid in the store's index; no other receipt is read.\n\n"
        "Args:\n"
        "    rid_prefix: A rid, or its start: hex digits, in either case, with the\n"
        "        hyphens of the written form or none\n"
        "    limit: At most this many receipts\n\n"
        "Returns:\n"
        "    List of PyReceipt objects (empty when none matches)\n\n"
        "Raises:\n"
        "    ValueError: If rid_prefix is no rid's start, storage is not configured or the\n"
        "        lookup fails"),
    method_def<store_receipts_method>(
        "store_receipts",
        "store_receipts($self, receipts)\n--\n\n"
        "Store many receipts at once in the configured storage backend.\n\n"
        "The SQL stores write the whole batch in one transaction (all or none); the\n"
        "filesystem store writes each file safely and syncs the directory once.\n\n"
        "Args:\n"
        "    receipts: A sequence of receipts\n\n"
        "Raises:\n"
        "    ValueError: If storage is not configured or storing fails"),
    method_def<copy_receipts_to_method>(
        "copy_receipts_to",
        "copy_receipts_to($self, other)\n--\n\n"
        "Copy every stored receipt into another client's store.\n\n"
        "Receipts keep their exact JSON text; listing order is kept where the target\n"
        "keeps insertion order. A receipt already in the target is replaced.\n\n"
        "Args:\n"
        "    other: The Client to copy into\n\n"
        "Returns:\n"
        "    The number of receipts copied\n\n"
        "Raises:\n"
        "    ValueError: If either client has no storage, or listing or storing fails"),
    method_def<store_manifest_bytes_method>(
        "store_manifest_bytes",
        "store_manifest_bytes($self, body)\n--\n\n"
        "Keep a manifest's binary form in a SQL store under its digest (once); the digest,\n"
        "\"sha256:\" + the SHA-256 hex of `body`."),
    method_def<load_manifest_bytes_method>(
        "load_manifest_bytes",
        "load_manifest_bytes($self, digest)\n--\n\n"
        "The manifest bytes a SQL store keeps under `digest`, or None."),
    method_def<index_executions_method>(
        "index_executions",
        "index_executions($self, entries)\n--\n\n"
        "Add executions to a SQL store's reuse index, in one transaction: each entry a tuple\n"
        "(rid, method, entry JSON text, 64-bit keys). An indexed rid gets the new method and\n"
        "text, and keeps its keys beside the new ones."),
    method_def<reuse_candidates_method>(
        "reuse_candidates",
        "reuse_candidates($self, method, keys)\n--\n\n"
        "The indexed executions of `method` that share any of `keys`: a list of (entry JSON\n"
        "text, number of keys shared)."),
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Client(storage_path=None, *, storage_url=None)\n--\n\n"
         "Thin client for Quillmere SDK.\n\n"
         "Provides a simple interface for recording work and verifying receipts.\n"
         "Storage is optional and decoupled - receipts can be created without storage.")},
    {Py_tp_new, reinterpret_cast<void*>(&client_new)},
    {Py_tp_dealloc, ClientObject::dealloc_slot()},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"_quillmere.Client", ClientObject::kBasicSize, 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};
LazyType g_type{&kSpec};

PyObject* redact_secrets_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"text", "url", nullptr};
  PyObject* text_arg = nullptr;
  PyObject* url_arg = nullptr;
  if (!parse_args(args, kwargs, "O|O:redact_secrets", kNames, &text_arg, &url_arg)) return nullptr;
  std::string_view text;
  std::optional<std::string_view> url;
  if (!convert_str(text_arg, "text", text) || !convert_optional_str(url_arg, "url", url)) {
    return nullptr;
  }
  return new_str(redact_secrets(text, url.value_or(std::string_view())));
}

}  // namespace

MethodTable<1> kStorageFunctions{
    method_def<redact_secrets_py>(
        "redact_secrets",
        "redact_secrets(text, url=None)\n--\n\n"
        "`text` with every password it may hold replaced by \"***\": the password of any URL\n"
        "in it (scheme://user:PASSWORD@host), any password= value, and every secret of `url`\n"
        "wherever it appears, as written or percent-decoded. Storage URLs and database\n"
        "messages pass through it before they are shown."),
};

std::shared_ptr<ReceiptStore> client_store(PyObject* self) {
  return store_of(self);
}

PyObject* client_type() {
  return g_type.get();
}

}  // namespace quillmere::python
