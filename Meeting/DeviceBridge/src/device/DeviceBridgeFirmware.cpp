// The firmware files of the page: the local check, the download with its progress events, and the
// cache date that lets the firmware folder be emptied once a week.
#include <chrono>
#include <cctype>
#include <cstdio>

#include "DeviceBridge/DeviceBridge.h"
#include "Model/cloud/Downloader.h"
#include "Model/store/PrefHelper.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

namespace {

constexpr std::int64_t kCacheLifetimeMs = 604800000;  // seven days
// Smallest growth in bytes between two progress events, which keeps a fast download from flooding
// the page.
constexpr std::int64_t kProgressStepBytes = 5000;

// The presenter is shared by all bridges in the process, so it has a lock of its own and does not
// use a bridge's mLock.
std::mutex gToastLock;
std::function<void(const std::string&)> gToast;

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives nullopt alike for data that is no object, a missing key and a value that is no text. An
// empty text counts as present.
std::optional<std::string> textOf(const nlohmann::json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ---- the record ----

std::shared_ptr<FirmwareFileInfo> FirmwareFileInfo::fromJSON(const nlohmann::json& value) {
    // Null is returned only for a value that is no object. Missing fields are accepted here, and
    // actionDownloadFirmware checks the ones it needs.
    if (!value.is_object()) return nullptr;
    auto r = std::make_shared<FirmwareFileInfo>();
    r->url = textOf(value, "url");
    r->fileName = textOf(value, "name");
    r->md5 = textOf(value, "md5");
    r->version = textOf(value, "version");
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_number_integer()) return std::nullopt;
        // An unsigned number can exceed the signed range. 18446744073709551615 is capped at
        // INT64_MAX, where a plain cast would turn it into -1.
        return it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX))
                                        : it->get<std::int64_t>();
    };
    if (auto v = integer("size")) r->size = *v;
    if (auto v = integer("downLoadSize")) r->downLoadSize = *v;
    // The range is checked before the cast, so a number such as 7 never becomes an enum value
    // without a name; the default state stays.
    if (auto v = integer("downLoadState"); v && *v >= 0 && *v <= 2) r->downLoadState = static_cast<DState>(*v);
    return r;
}

// The optional texts are left out when unset, while the two sizes and the state are always
// written, the state as its number.
nlohmann::json FirmwareFileInfo::toJSON() const {
    nlohmann::json j = nlohmann::json::object();
    if (url) j["url"] = *url;
    if (fileName) j["name"] = *fileName;
    if (md5) j["md5"] = *md5;
    if (version) j["version"] = *version;
    j["size"] = size;
    j["downLoadSize"] = downLoadSize;
    j["downLoadState"] = static_cast<std::int64_t>(downLoadState);
    return j;
}

// ---- the bridge ----

void DeviceBridge::showToast(const std::string& text) {
    std::function<void(const std::string&)> toast;
    {
        // The presenter is copied under the lock and called after it is released. A presenter that
        // calls setToastPresenter would otherwise deadlock.
        std::lock_guard lk(gToastLock);
        toast = gToast;
    }
    if (toast) toast(text);
}


void DeviceBridge::setToastPresenter(std::function<void(const std::string&)> presenter) {
    std::lock_guard lk(gToastLock);
    gToast = std::move(presenter);
}

// Turns a name from the page into a path in the firmware folder, or nullopt when there is no
// folder or the name is refused. A backslash is an ordinary character in Linux file names, so it
// is ruled out explicitly.
std::optional<std::string> DeviceBridge::firmwarePath(const std::string& name) const {
    const auto root = mFirmwareRootPath();
    if (!root || name.find('\\') != std::string::npos) return std::nullopt;
    return Downloader::destinationIn(*root, name);
}

// Tells the page whether the file it describes is already in the firmware folder. The url must be
// present but is not otherwise used; the answer depends on the digest of the local file.
void DeviceBridge::actionSendFirmwareInfo(const nlohmann::json& data, const std::function<void(bool)>& respond) {
    if (!textOf(data, "url")) return respond(false);
    const auto name = textOf(data, "name");
    const std::string md5 = textOf(data, "md5").value_or("");
    const auto path = name ? firmwarePath(*name) : std::nullopt;
    if (!path) {
        NvLog::w("JSBridgeImpl sendFirmwareInfo: the file name is no plain name in the firmware folder");
        return respond(false);
    }
    const std::string local = FileUtils::fileMD5(*path);
    NvLog::i("firmwareInfo compare, localFile Md5 = " + local + " -> " + md5);
    // A missing file never matches, not even a missing digest.
    respond(!local.empty() && local == md5);
}

// The answer true means that the download was started, not that it finished. The outcome reaches
// the page later in a progress event whose state is SUCCESS or FAILED.
void DeviceBridge::actionDownloadFirmware(const nlohmann::json& data, const std::function<void(bool)>& respond) {
    auto record = FirmwareFileInfo::fromJSON(data);
    if (record) record->mDownloader = Downloader::create();
    if (!record || !record->version || !record->fileName || !record->url) {
        NvLog::i("JSBridgeImpl invalid DownloadFirmware !!!  msg:" + stripUrlQueries(IBridge::printable(data)));
        return respond(false);
    }
    const auto path = firmwarePath(*record->fileName);
    if (!path) {
        NvLog::w("JSBridgeImpl DownloadFirmware: the file name is no plain name in the firmware folder");
        return respond(false);
    }
    // Firmware goes to the device: it is fetched over an authenticated connection only.
    if (record->url->rfind("https://", 0) != 0) {
        NvLog::w("JSBridgeImpl DownloadFirmware: only https addresses are downloaded");
        return respond(false);
    }
    // Search and insertion happen under one lock, so of two simultaneous requests for the same
    // name only one starts. Both would otherwise write to the same temporary file. The entry stays
    // until the completion removes it.
    bool already = false;
    {
        std::lock_guard lk(mLock);
        already = std::find(mDownloading.begin(), mDownloading.end(), *record->fileName) != mDownloading.end();
        if (!already) mDownloading.push_back(*record->fileName);
    }
    if (already) {
        NvLog::w("JSBridgeImpl DownloadFirmware: " + *record->fileName + " is being downloaded already");
        return respond(false);
    }
    downloadFirmware(record->mDownloader, *record->url, *record->version, *path, record);
    respond(true);
}

// Fetches into a hidden neighbour of the target: for /c/Firmware/a.bin the temporary file is
// /c/Firmware/.a.bin.download. Being in the same folder, it can be moved into place by a simple
// rename.
void DeviceBridge::downloadFirmware(const std::shared_ptr<Downloader>& downloader, const std::string& url,
                                    const std::string& /*version*/, const std::string& path,
                                    const std::shared_ptr<FirmwareFileInfo>& record) {
    // The download goes to a file of its own; the file of that name is replaced only by a complete
    // download with the expected digest, so a failure keeps the earlier file.
    const std::string part = path.substr(0, path.rfind('/') + 1) + "." + path.substr(path.rfind('/') + 1) + ".download";
    std::weak_ptr<DeviceBridge> weak = weak_from_this();
    // Shared so that the count survives from one progress call to the next.
    auto lastPushed = std::make_shared<std::int64_t>(0);
    downloader->download(
        url, part,
        [weak](const NvHttpHeaders& headers) {
            if (auto token = headers.get("qola-token")) {
                if (auto self = weak.lock()) self->onTokenUpdate(*token);
            }
        },
        [weak, record, lastPushed](int percent, std::int64_t completed, std::int64_t total) {
            // With a step of 5000, counts of 3000, 6000, 9000 and 11000 send events at 6000 and
            // 11000 only. A call at 100 percent always passes, so the page sees the final size
            // even when the last piece was small.
            if (percent != 100 && completed - *lastPushed < kProgressStepBytes) return;
            *lastPushed = completed;
            record->downLoadSize = completed;
            record->size = total;
            if (auto self = weak.lock()) self->sendDownloadFirmwareProgress(*record);
        },
        [weak, record, path, part](bool ok, const std::string& message) {
            NvLog::i(std::string("JSBridgeImpl actionDownloadFirmware success: ") + boolText(ok) + ", msg:" + stripUrlQueries(message));
            if (ok && record->md5) {
                const std::string digest = FileUtils::fileMD5(part);
                std::string expected = *record->md5;
                // The page's digest is brought to lower case because the comparison with the
                // computed one is by exact text.
                for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (digest != expected) {
                    NvLog::w("JSBridgeImpl actionDownloadFirmware: the file's MD5 " + digest + " is not " + *record->md5);
                    ok = false;
                }
            }
            // rename replaces an existing file of that name in one step, so a reader finds either
            // the old firmware or the new one, never a half-written file.
            if (ok && std::rename(part.c_str(), path.c_str()) != 0) {
                NvLog::w("JSBridgeImpl actionDownloadFirmware: the file could not be put in place");
                ok = false;
            }
            // Covers all failures above, whether in transfer, digest or rename, so no temporary
            // file is left behind.
            if (!ok) FileUtils::removeFile(part);
            record->downLoadState = ok ? DState::SUCCESS : DState::FAILED;
            auto self = weak.lock();
            // The name is released before the final event goes out, so a page that reacts to the
            // event with a new request is not refused as a duplicate. The lock ends before the
            // event because delivering it calls into the page.
            if (self) {
                {
                    std::lock_guard lk(self->mLock);
                    auto it = std::find(self->mDownloading.begin(), self->mDownloading.end(), record->fileName.value_or(""));
                    if (it != self->mDownloading.end()) self->mDownloading.erase(it);
                }
                self->sendDownloadFirmwareProgress(*record);
            }
            if (ok) {
                record->mDownloader.reset();
                if (self) self->updateFirmwareCache();
            } else {
                // Posted to the main queue because the presenter may touch the user interface. It
                // needs no bridge, so the message appears even if the bridge is already gone.
                MainQueue::post([] { showToast("Download failed"); });
            }
        });
}

// The page sends the file name under "name" but receives it in events as "fileName", so the key is
// renamed in a copy and the record stays unchanged.
void DeviceBridge::sendDownloadFirmwareProgress(const FirmwareFileInfo& record) {
    nlohmann::json j = record.toJSON();
    if (auto it = j.find("name"); it != j.end()) {
        j["fileName"] = *it;
        j.erase("name");
    }
    const std::string text = R"({"event":"downLoadFirmwareProgress", "data": )" +
                             j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
    deliverEvent(text);
}

// Empties the firmware folder once the stored date is at least seven days old. The time can be
// passed in; otherwise the wall clock is used.
void DeviceBridge::cleanFirmwareCache(std::optional<std::int64_t> nowMs) {
    const std::int64_t now = nowMs.value_or(wallClockMs());
    std::int64_t last = 0;
    if (auto stored = PrefHelper::getString(KEY_FIRMWARE_CACHE_UPDATE_DATE)) {
        try {
            std::size_t used = 0;
            last = std::stoll(*stored, &used);
            // stoll stops at the first character that is no digit, so "123abc" would count as 123.
            // Requiring the whole text to be used makes such a value 0, the same as no date.
            if (used != stored->size()) last = 0;
        } catch (const std::exception&) {
            last = 0;
        }
    }
    // Without a valid date nothing is removed. With a stored date of 1000, a time of 604800999
    // keeps the files and 604801000 empties the folder.
    if (last < 1 || now - last < kCacheLifetimeMs) return;
    const auto root = mFirmwareRootPath();
    if (!root) return;
    const bool removed = FileUtils::removeDirSubFile(*root);
    NvLog::i(std::string("JSBridgeImpl cleanFirmwareCache removeDirSubFile: ") + boolText(removed) +
             ", cur = " + std::to_string(now));
    // The date moves only after a successful removal, so a failed one is tried again at the next
    // registration.
    if (removed) PrefHelper::putString(std::string(KEY_FIRMWARE_CACHE_UPDATE_DATE), std::to_string(now));
}

// Called after each successful download, which starts the seven days anew for the whole folder,
// older files included.
void DeviceBridge::updateFirmwareCache(std::optional<std::int64_t> nowMs) {
    const std::int64_t now = nowMs.value_or(wallClockMs());
    PrefHelper::putString(std::string(KEY_FIRMWARE_CACHE_UPDATE_DATE), std::to_string(now));
    NvLog::i("JSBridgeImpl updateFirmwareCache, cur = " + std::to_string(now));
}
