/*
 * Carries HTTP exchanges through libsoup, with the calling thread only filling in an Op and
 * storing it under a numeric id. Everything after that runs from the main queue: the message is
 * built, a timer is armed, and the libsoup callbacks move the exchange on until it ends. Those
 * callbacks carry the id and not a pointer, so one that arrives after the request has ended finds
 * no entry and does nothing. Each ending (success, failure, time-out, cancellation) passes through
 * finish, where removal from the map decides which caller may answer. Downloads go chunk by chunk
 * into a ".part" file that is renamed at the end; the other kinds collect the reply in memory.
 */
#include "NvPlatformNet/NvHttpClient.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "NvCommonLib/JsonUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvPlatformNet/NvUrl.h"
#include "SoupSupport.h"

namespace {

enum class Kind { Plain, Download, Upload };

// State of one request, owned by the map in Impl and by whichever callback is handling it. The
// mutex guards the map, not these fields: once the request is queued, they are read and changed
// from main-thread callbacks.
struct Op {
    NvHttpClient::RequestId id = 0;
    Kind kind = Kind::Plain;
    NvHttpRequest request;
    NvHttpCompletion completion;
    NvHttpProgress progress;
    std::vector<NvMultipartPart> parts;
    // Null until prepareMessage has run, so code that reads a status or header fields must not be
    // reached before then.
    NvGObject<SoupMessage> msg;
    // Created together with the Op, so a request can be cancelled before it has a message.
    NvGObject<GCancellable> cancellable{g_cancellable_new()};
    guint timer = 0;
    bool timedOut = false;
    bool cancelled = false;
    // Downloads and uploads.
    std::string dest;
    // Non-empty exactly while a temporary file is to be deleted with the Op. finish clears it
    // after a successful rename.
    std::string partPath;
    int fd = -1;
    std::uint64_t done = 0;
    // Stays 0 while the size is unknown, which is also what the progress callback is then given.
    std::uint64_t total = 0;
    NvGObject<GInputStream> stream;

    // Catches what finish did not release. On a failed download partPath is still set here, so the
    // incomplete file goes away with the last reference to the Op.
    ~Op() {
        if (timer) g_source_remove(timer);
        if (fd >= 0) ::close(fd);
        if (!partPath.empty()) ::unlink(partPath.c_str());
    }
};

// Ids start at 1, so a tagged id is not a null pointer. The value is a number in pointer form and
// must not be dereferenced.
gpointer tag(NvHttpClient::RequestId id) { return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)); }
NvHttpClient::RequestId untag(gpointer p) { return static_cast<NvHttpClient::RequestId>(reinterpret_cast<std::uintptr_t>(p)); }

// These methods get a request body even when it is empty; for other methods a body is attached
// only if there is something to send.
bool isBodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The request's body for libsoup: a shared body is lent (the GBytes keeps it alive), a text copied.
GBytes* bodyBytes(const NvHttpRequest& request) {
    if (!request.sharedBody) return g_bytes_new(request.body.data(), request.body.size());
    // The heap-allocated shared_ptr is one more owner of the body. GBytes runs the free function
    // when its last reference goes, which may be well after the request itself has been dropped.
    auto* holder = new std::shared_ptr<const NvHttpBody>(request.sharedBody);
    return g_bytes_new_with_free_func((*holder)->data(), (*holder)->size(),
                                      [](gpointer p) { delete static_cast<std::shared_ptr<const NvHttpBody>*>(p); }, holder);
}

}  // namespace

NvHttpBody::~NvHttpBody() {
    // Unmaps the mapped length, not mSize, which may be smaller.
    if (mData) ::munmap(mData, mCapacity);
}

// Makes room for at least that many bytes and leaves mSize alone. On failure the old mapping and
// its contents stay valid; on success mData may have moved, so pointers taken earlier must not be
// kept.
bool NvHttpBody::reserve(std::size_t bytes) {
    if (bytes <= mCapacity) return true;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes give (5000 + 4095) / 4096 = 2
    // pages, so 8192.
    const std::size_t capacity = (bytes + page - 1) / page * page;
    void* p = mData ? ::mremap(mData, mCapacity, capacity, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    mData = static_cast<char*>(p);
    mCapacity = capacity;
    return true;
}

// Reads until end of file, not just up to the size fstat reports, so files that grow or report
// size 0 are read whole. An empty file gives a body of size 0 with null data, which differs from
// the null pointer returned on failure.
std::shared_ptr<const NvHttpBody> NvHttpBody::readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::shared_ptr<NvHttpBody> body(new NvHttpBody());
    // Room for the size the file has; what it has beyond that is read through a small buffer.
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && (st.st_size <= 0 || body->reserve(static_cast<std::size_t>(st.st_size)));
    while (ok) {
        char more[8192];
        // With the mapping full, the next read goes to the stack buffer, so finding the end of the
        // file costs no extra page. A 5000-byte file in 8192 mapped bytes has room left and sees
        // its end directly; one of exactly 8192 bytes takes this path.
        const bool full = body->mSize == body->mCapacity;
        const ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, body->mData + body->mSize, body->mCapacity - body->mSize);
        if (n < 0) {
            // A read interrupted by a signal is tried again; any other error ends the loop with ok
            // false, and the bytes read so far are dropped.
            ok = errno == EINTR;
            continue;
        }
        if (n == 0) break;
        if (full) {
            // Grows only once extra bytes have really arrived. The copy has to follow reserve,
            // because mData may have changed.
            ok = body->reserve(body->mSize + static_cast<std::size_t>(n));
            if (ok) std::memcpy(body->mData + body->mSize, more, static_cast<std::size_t>(n));
        }
        if (ok) body->mSize += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok ? body : nullptr;
}

// The map holds the requests that are still unanswered. The lock is held just for the lookup,
// insertion or removal, not while callbacks run, so a completion may itself start or cancel
// requests.
struct NvHttpClient::Impl {
    std::mutex mutex;
    std::map<RequestId, std::shared_ptr<Op>> ops;
    std::atomic<RequestId> next{1};

    std::shared_ptr<Op> find(RequestId id) {
        std::lock_guard lk(mutex);
        auto it = ops.find(id);
        return it == ops.end() ? nullptr : it->second;
    }
    // Removes the request; true when it was still there (not cancelled, not finished).
    bool take(RequestId id) {
        std::lock_guard lk(mutex);
        return ops.erase(id) > 0;
    }

    // The id is copied out before op is moved into the map, and the entry is stored before begin
    // is posted, since begin looks it up by id.
    RequestId enqueue(std::shared_ptr<Op> op) {
        op->id = next++;
        const RequestId id = op->id;
        {
            std::lock_guard lk(mutex);
            ops[id] = std::move(op);
        }
        MainQueue::post([this, id] { begin(id); });
        return id;
    }

    // The single exit of a request. Several paths may get here for the same Op, for instance a
    // cancellation and the transfer's own error; the first removes the entry and answers, later
    // ones return at once.
    void finish(const std::shared_ptr<Op>& op, NvHttpResult result) {
        if (!take(op->id)) return;
        if (op->timer) {
            g_source_remove(op->timer);
            op->timer = 0;
        }
        if (op->fd >= 0) {
            ::close(op->fd);
            op->fd = -1;
        }
        if (result.success && op->kind == Kind::Download) {
            // The descriptor is closed by now and the data synced in onChunk, so dest appears
            // under its final name only when complete. If the rename fails, partPath stays set and
            // the Op's destructor deletes the file.
            if (std::rename(op->partPath.c_str(), op->dest.c_str()) == 0) {
                op->partPath.clear();
            } else {
                result.success = false;
                result.error = "The downloaded file could not be stored.";
            }
        }
        // Moved out of the Op so that what it captured is released when this call ends, even if
        // someone still holds the Op.
        auto completion = std::move(op->completion);
        if (completion) completion(result);
    }

    // withResponse may be true only once op.msg exists, because responseOf reads from it. The
    // reported response has status and header fields but an empty body.
    void fail(const std::shared_ptr<Op>& op, std::string error, bool withResponse) {
        NvHttpResult r;
        r.error = std::move(error);
        if (withResponse) r.response = responseOf(*op, nullptr);
        finish(op, std::move(r));
    }

    static NvHttpResponse responseOf(Op& op, GBytes* body) {
        NvHttpResponse resp;
        resp.status = static_cast<int>(soup_message_get_status(op.msg.get()));
        if (const char* reason = soup_message_get_reason_phrase(op.msg.get())) resp.reason = reason;
        resp.headers = soupsupport::headersOf(soup_message_get_response_headers(op.msg.get()));
        if (body) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
            if (data) resp.body.assign(data, size);
        }
        return resp;
    }

    // The status remains SOUP_STATUS_NONE until a response has arrived, which tells a pure
    // transport failure from one that came after the response head.
    static bool hasResponse(Op& op) { return soup_message_get_status(op.msg.get()) != SOUP_STATUS_NONE; }

    // Status check shared by every kind of request; true when the request may go on.
    static bool statusAcceptable(const Op& op, std::string& error) {
        const auto status = soup_message_get_status(op.msg.get());
        if (!op.request.validateStatus || (status >= 200 && status <= 299)) return true;
        // A 404 with a reason phrase gives "Request failed: HTTP status 404 (Not Found)"; without
        // a phrase the brackets are left out.
        error = "Request failed: HTTP status " + std::to_string(status);
        if (const char* reason = soup_message_get_reason_phrase(op.msg.get()); reason && *reason) {
            error += " (";
            error += reason;
            error += ")";
        }
        return false;
    }

    static constexpr const char* CANCELLED = "The request was cancelled.";

    // Cancellation and time-out both trigger the same GCancellable, so the GError cannot tell them
    // apart; the flags do. An explicit cancellation wins when both are set.
    static std::string transportError(const Op& op, const GError* err) {
        if (op.cancelled) return CANCELLED;
        if (op.timedOut) return "The request timed out.";
        return err ? err->message : "The request failed.";
    }

    // Replaces a running timer by a fresh one. Plain requests arm it once, which limits the whole
    // exchange; downloads and uploads arm it again after each chunk, which limits the silence
    // between chunks. A timeout of zero or less falls back to the default.
    void armTimer(const std::shared_ptr<Op>& op) {
        if (op->timer) g_source_remove(op->timer);
        const auto ms = op->request.timeout.count() > 0 ? op->request.timeout.count() : NvNetConfig::DEFAULT_TIMEOUT.count();
        op->timer = g_timeout_add(static_cast<guint>(ms), &Impl::onTimeout, tag(op->id));
    }

    static gboolean onTimeout(gpointer data) {
        auto& self = *shared().mImpl;
        if (auto op = self.find(untag(data))) {
            // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten first;
            // otherwise finish would try to remove it a second time.
            op->timer = 0;
            op->timedOut = true;
            // Does not answer the request itself: the pending libsoup or stream call ends with an
            // error, and its callback reports the time-out.
            g_cancellable_cancel(op->cancellable.get());
        }
        return G_SOURCE_REMOVE;
    }

    // Builds the SoupMessage from the request. False means an unusable URL, a message that could
    // not be created or an upload file that could not be mapped; begin turns that into a failure
    // without a response.
    bool prepareMessage(const std::shared_ptr<Op>& op) {
        NvGUri uri = soupsupport::parseUrl(op->request.url);
        if (!uri) return false;
        op->msg = NvGObject<SoupMessage>(soup_message_new_from_uri(op->request.method.c_str(), uri.get()));
        if (!op->msg) return false;
        // A copy, because Content-Type is taken out below once it has been set together with the
        // body.
        NvHttpHeaders headers = op->request.headers;
        if (op->kind == Kind::Upload) {
            NvGPtr<SoupMultipart, soup_multipart_free> mp(soup_multipart_new(SOUP_FORM_MIME_TYPE_MULTIPART));
            for (auto& part : op->parts) {
                if (part.fileName.empty()) {
                    soup_multipart_append_form_string(mp.get(), part.name.c_str(), part.data.c_str());
                    continue;
                }
                NvGBytes bytes;
                if (part.data.empty() && !part.filePath.empty()) {
                    NvGError err;
                    NvGPtr<GMappedFile, g_mapped_file_unref> mapped(g_mapped_file_new(part.filePath.c_str(), FALSE, err.out()));
                    if (!mapped) return false;
                    // The bytes hold their own reference to the mapping, so it outlives the local
                    // handle.
                    bytes.reset(g_mapped_file_get_bytes(mapped.get()));
                } else {
                    bytes.reset(g_bytes_new(part.data.data(), part.data.size()));
                }
                const std::string type = part.contentType.empty() ? "application/octet-stream" : part.contentType;
                soup_multipart_append_form_file(mp.get(), part.name.c_str(), part.fileName.c_str(), type.c_str(), bytes.get());
            }
            NvGPtr<SoupMessageHeaders, soup_message_headers_unref> partHeaders(soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART));
            GBytes* rawBody = nullptr;
            soup_multipart_to_message(mp.get(), partHeaders.get(), &rawBody);
            NvGBytes body(rawBody);
            const char* type = soup_message_headers_get_one(partHeaders.get(), "Content-Type");
            soup_message_set_request_body_from_bytes(op->msg.get(), type, body.get());
            // Size of the whole encoded body, boundaries and part headers included, so it is
            // larger than the sum of the parts and matches what the write signal counts.
            op->total = g_bytes_get_size(body.get());
            // The multipart type carries the generated boundary; a Content-Type from the caller
            // would lack it, and the server could not split the body.
            headers.remove("Content-Type");
            g_signal_connect(op->msg.get(), "wrote-body-data", G_CALLBACK(&Impl::onWroteBodyData), tag(op->id));
        } else if (op->request.sharedBody || !op->request.body.empty() || isBodyMethod(op->request.method)) {
            const auto type = headers.get("Content-Type");
            NvGBytes body(bodyBytes(op->request));
            soup_message_set_request_body_from_bytes(op->msg.get(), type ? type->c_str() : "application/octet-stream", body.get());
            headers.remove("Content-Type");
        }
        soupsupport::applyHeaders(op->msg.get(), headers, op->request.defaultHeaders);
        soupsupport::attachTrust(op->msg.get());
        if (op->request.idempotent) soup_message_add_flags(op->msg.get(), SOUP_MESSAGE_IDEMPOTENT);
        return true;
    }

    void begin(RequestId id) {
        auto op = find(id);
        // A request cancelled before its start is not sent; the failure posted by cancel answers
        // it.
        if (!op || op->cancelled) return;
        if (!prepareMessage(op)) {
            fail(op, op->kind == Kind::Upload ? "The upload could not be prepared: " + NvUrl::redact(op->request.url) : "Invalid URL.",
                 false);
            return;
        }
        armTimer(op);
        if (op->kind == Kind::Download) {
            // Completes as soon as the response head is in and hands over a stream, whereas the
            // call for the other kinds waits for the complete body.
            soup_session_send_async(soupsupport::session(), op->msg.get(), G_PRIORITY_DEFAULT, op->cancellable.get(),
                                    &Impl::onDownloadHeaders, tag(id));
        } else {
            soup_session_send_and_read_async(soupsupport::session(), op->msg.get(), G_PRIORITY_DEFAULT,
                                             op->cancellable.get(), &Impl::onReadDone, tag(id));
        }
    }

    static void onWroteBodyData(SoupMessage*, guint chunk, gpointer data) {
        auto& self = *shared().mImpl;
        auto op = self.find(untag(data));
        if (!op) return;
        op->done += chunk;
        self.armTimer(op);
        if (op->progress) op->progress(op->done, op->total);
    }

    static void onReadDone(GObject* source, GAsyncResult* res, gpointer data) {
        NvGError err;
        NvGBytes body(soup_session_send_and_read_finish(SOUP_SESSION(source), res, err.out()));
        auto& self = *shared().mImpl;
        auto op = self.find(untag(data));
        if (!op) return;
        NvHttpResult result;
        // Filled in before the error check, so a response whose status arrived is reported even if
        // reading its body failed.
        if (hasResponse(*op)) result.response = responseOf(*op, body.get());
        if (err) {
            result.error = transportError(*op, err.get());
        } else if (statusAcceptable(*op, result.error)) {
            if (op->request.parseJson) {
                const std::string& text = result.response ? result.response->body : std::string();
                result.json = jsonObjectFromText(text);
                if (result.json) {
                    result.success = true;
                } else {
                    result.error = "The reply could not be read as JSON.";
                }
            } else {
                result.success = true;
            }
        }
        self.finish(op, std::move(result));
    }

    static void onDownloadHeaders(GObject* source, GAsyncResult* res, gpointer data) {
        NvGError err;
        NvGObject<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), res, err.out()));
        auto& self = *shared().mImpl;
        auto op = self.find(untag(data));
        if (!op) return;
        if (err) {
            self.fail(op, transportError(*op, err.get()), hasResponse(*op));
            return;
        }
        if (op->request.onResponse) {
            // The hook may cancel the request; a cancelled one is not written to disk.
            const auto onResponse = op->request.onResponse;
            onResponse(responseOf(*op, nullptr));
            // Both checks are needed: cancel sets the flag but posts its answer for later, so a
            // cancelled request can still be in the map.
            if (op->cancelled || !self.find(op->id)) return;
        }
        std::string error;
        // Checked before the file is opened, so a refused status neither creates nor truncates a
        // ".part" file.
        if (!statusAcceptable(*op, error)) {
            self.fail(op, error, true);
            return;
        }
        op->partPath = op->dest + ".part";
        op->fd = ::open(op->partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (op->fd < 0) {
            // Nothing was opened here, so the destructor must not delete whatever stands at that
            // path.
            op->partPath.clear();
            self.fail(op, "The download file could not be created: " + op->dest, true);
            return;
        }
        SoupMessageHeaders* h = soup_message_get_response_headers(op->msg.get());
        if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH) {
            op->total = static_cast<std::uint64_t>(soup_message_headers_get_content_length(h));
        }
        op->stream = std::move(stream);
        self.readNext(op);
    }

    // Asks for at most 64 KiB. The next read starts only after onChunk has written the previous
    // chunk, so a slow disk holds the transfer back and memory use stays bounded.
    void readNext(const std::shared_ptr<Op>& op) {
        g_input_stream_read_bytes_async(op->stream.get(), 64 * 1024, G_PRIORITY_DEFAULT, op->cancellable.get(),
                                        &Impl::onChunk, tag(op->id));
    }

    static void onChunk(GObject* source, GAsyncResult* res, gpointer data) {
        NvGError err;
        NvGBytes chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), res, err.out()));
        auto& self = *shared().mImpl;
        auto op = self.find(untag(data));
        if (!op) return;
        if (err) {
            self.fail(op, transportError(*op, err.get()), true);
            return;
        }
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
        // An empty chunk without an error is the end of the stream. The file is synced before
        // finish renames it, so a write error that shows up late still fails the download.
        if (size == 0) {
            NvHttpResult result;
            result.response = responseOf(*op, nullptr);
            if (::fsync(op->fd) != 0) {
                result.error = "The downloaded file could not be written.";
            } else {
                result.success = true;
            }
            self.finish(op, std::move(result));
            return;
        }
        std::size_t off = 0;
        // write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // starts at offset 40000 with the remaining 25536.
        while (off < size) {
            const ssize_t n = ::write(op->fd, bytes + off, size - off);
            if (n <= 0) {
                self.fail(op, "The downloaded file could not be written.", true);
                return;
            }
            off += static_cast<std::size_t>(n);
        }
        op->done += size;
        self.armTimer(op);
        if (op->progress) op->progress(op->done, op->total);
        // If the progress callback has cancelled the request, this read ends with an error through
        // the cancelled GCancellable, and no more data is written.
        self.readNext(op);
    }
};

NvHttpClient::NvHttpClient() : mImpl(new Impl()) {}

NvHttpClient& NvHttpClient::shared() {
    // Allocated once and not deleted, so callbacks that go through shared() do not meet a
    // destroyed client while the process exits.
    static auto* client = new NvHttpClient();
    return *client;
}

NvHttpClient::RequestId NvHttpClient::send(NvHttpRequest request, NvHttpCompletion completion) {
    auto op = std::make_shared<Op>();
    op->request = std::move(request);
    op->completion = std::move(completion);
    return mImpl->enqueue(std::move(op));
}

NvHttpClient::RequestId NvHttpClient::getJson(const std::string& url, const NvHttpHeaders& headers,
                                              NvHttpCompletion completion) {
    NvHttpRequest r;
    r.url = url;
    r.headers = headers;
    r.parseJson = true;
    return send(std::move(r), std::move(completion));
}

NvHttpClient::RequestId NvHttpClient::postJson(const std::string& url, const NvHttpHeaders& headers,
                                               const nlohmann::json& body, NvHttpCompletion completion) {
    NvHttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    if (!r.headers.has("Content-Type")) r.headers.add("Content-Type", "application/json");
    // Compact output. Invalid UTF-8 in a string is replaced by U+FFFD, where the library's default
    // handler would throw.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.parseJson = true;
    return send(std::move(r), std::move(completion));
}

NvHttpClient::RequestId NvHttpClient::download(NvHttpRequest request, std::string destPath, NvHttpProgress progress,
                                               NvHttpCompletion completion) {
    auto op = std::make_shared<Op>();
    op->kind = Kind::Download;
    op->request = std::move(request);
    op->request.parseJson = false;
    op->dest = std::move(destPath);
    op->progress = std::move(progress);
    op->completion = std::move(completion);
    return mImpl->enqueue(std::move(op));
}

NvHttpClient::RequestId NvHttpClient::uploadMultipart(NvHttpRequest request, std::vector<NvMultipartPart> parts,
                                                      NvHttpProgress progress, NvHttpCompletion completion) {
    auto op = std::make_shared<Op>();
    op->kind = Kind::Upload;
    op->request = std::move(request);
    // GET is the default of NvHttpRequest, so it counts as "no method named"; PUT, for example, is
    // kept.
    if (op->request.method == "GET") op->request.method = "POST";
    op->parts = std::move(parts);
    op->progress = std::move(progress);
    op->completion = std::move(completion);
    return mImpl->enqueue(std::move(op));
}

void NvHttpClient::cancel(RequestId id) {
    MainQueue::dispatch([this, id] {
        auto op = mImpl->find(id);
        if (!op || op->cancelled) return;
        // Set before the GCancellable fires, so the transfer's callback reports a cancellation and
        // not a general error. It also turns a second cancel of the same id into a no-op.
        op->cancelled = true;
        g_cancellable_cancel(op->cancellable.get());
        // The transfer under way reports the cancellation itself; one that has not started yet (or
        // whose report comes later) is answered from here. Whichever comes first answers.
        MainQueue::post([impl = mImpl, op] { impl->fail(op, Impl::CANCELLED, false); });
    });
}
