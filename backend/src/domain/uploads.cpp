/*
 * Accepts file uploads streamed as multipart/form-data and serves them back by their stored names.
 * For each upload request, registerUploadRoutes creates an UploadSink. Its multipart callbacks
 * check the file part's name and size, write its bytes to a temporary file as they arrive, and
 * record the first refusal. finish then either reports that refusal or, within one transaction,
 * stores a row in uploads and renames the temporary file to a fresh UUID name. isStoredName checks
 * stored names before any lookup, both in findTenantUpload, which also requires the caller's
 * tenant, and in the router's file lookup.
 */
#include "domain/uploads.hpp"

#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/multipart.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::backend::domain {

namespace {

// Extension whitelist that fileTypeOf matches case-insensitively; the third field marks images and
// videos, and the file lookup passes it on inverted.
constexpr FileType kFileTypes[] = {
    {".jpg", "image/jpeg", true},
    {".jpeg", "image/jpeg", true},
    {".png", "image/png", true},
    {".gif", "image/gif", true},
    {".webp", "image/webp", true},
    {".pdf", "application/pdf", false},
    {".doc", "application/msword", false},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
    {".xls", "application/vnd.ms-excel", false},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
    {".txt", "text/plain; charset=utf-8", false},
    {".zip", "application/zip", false},
    {".rar", "application/vnd.rar", false},
    {".7z", "application/x-7z-compressed", false},
    {".mp4", "video/mp4", true},
    {".mov", "video/quicktime", true},
    {".avi", "video/x-msvideo", true},
    {".wmv", "video/x-ms-wmv", true},
    {".flv", "video/x-flv", true},
    {".mkv", "video/x-matroska", true},
    {".webm", "video/webm", true},
};

constexpr std::size_t kMaxFileNameBytes = 255;
// Applies to the bytes of all non-file fields together; going past it refuses the upload.
constexpr std::size_t kMaxOtherFieldBytes = 64 * 1024;  // non-file fields are read and dropped

constexpr const char* kInsertUpload =
    "INSERT INTO uploads (stored_name, tenant_id, user_id, file_name, file_size, content_type, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Looks a file up by stored name alone; tenant_id is returned so that callers can enforce
// ownership.
constexpr const char* kSelectUpload =
    "SELECT stored_name, file_name, file_size, content_type, tenant_id FROM uploads WHERE stored_name = ?1";

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Stored names are ours: a UUID and a whitelisted extension, nothing else reaches the disk.
bool isStoredName(std::string_view name) {
  // A UUID has 36 characters, so the first dot must sit at index 36 and the extension must be on
  // the whitelist. Dashes go at 8, 13, 18 and 23, lowercase hex everywhere else, in 8-4-4-4-12
  // groups.
  auto dot = name.find('.');
  if (dot != 36 || !fileTypeOf(name)) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = name[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The extension may hold only lowercase letters and digits, which also rules out a second dot or
  // a path separator after the first dot.
  for (char c : name.substr(dot + 1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<UploadRecord> readUpload(db::Database& db, const std::string& storedName, std::string* tenantOut) {
  auto s = db.prepare(kSelectUpload);
  s.bindAll(storedName);
  if (!s.step()) return std::nullopt;
  // tenantOut is optional; the file lookup passes nullptr because it does not check the owner.
  if (tenantOut) *tenantOut = s.getText(4);
  return UploadRecord{s.getText(0), s.getText(1), s.getInt(2), s.getText(3)};
}

// Owns one POSIX descriptor and closes it on destruction or reset. Declaring the move operations
// leaves it non-copyable, and a moved-from object holds -1.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One upload in progress: the file part goes straight to a temporary file next to its final
// place, renamed once the body has been read whole and the record is stored.
class UploadSink : public http::BodySink {
 public:
  // The temporary name gets a random suffix inside the uploads directory, so the final rename
  // stays within that one directory.
  UploadSink(Services& services, http::AuthUser user, const std::string& boundary)
      : services_(services),
        user_(std::move(user)),
        tempPath_(services.uploadsDir / (".part-" + randomToken(16))),
        reader_(boundary, callbacks()) {}

  // Closes the descriptor first. Unless finish has renamed the file, the temporary file is then
  // removed, including when finish threw or was never called.
  ~UploadSink() override {
    file_.reset();
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(tempPath_, ec);
    }
  }

  // Returning false on a reader error stops further input; finish reports the failure itself.
  bool write(std::string_view bytes) override {
    if (reader_.feed(bytes) != multipart::Reader::Status::kError) return true;
    readerFailed_ = true;
    return false;
  }

  http::ApiResponse finish(db::Database& db, bool complete) override {
    // A recorded refusal takes precedence over the generic format error, so the client sees why
    // reading stopped.
    if (!problem_.empty()) throw http::ApiError(problemCode_, problem_, problemStatus_);
    if (readerFailed_) throw http::badRequest("上传内容格式错误");
    if (!complete) throw http::badRequest("上传未完成");
    if (reader_.finish() != multipart::Reader::Status::kDone) throw http::badRequest("上传内容格式错误");
    if (!sawFile_) throw http::badRequest("缺少文件字段 file");
    // The file data is flushed to disk before the row and the rename make it visible.
    if (::fsync(file_.get()) != 0) throw std::runtime_error(std::string("fsync: ") + std::strerror(errno));
    file_.reset();

    // Cannot be null here: onPartBegin accepted the name only after fileNameProblem found its
    // extension on the whitelist.
    const FileType* type = fileTypeOf(fileName_);
    // The stored name keeps only the whitelisted extension, lower-cased; the client's own name is
    // kept in the row as file_name.
    std::string storedName = newUuid() + lowerAscii(type->extension);
    auto finalPath = services_.uploadsDir / storedName;
    db::Transaction tx(db);
    db.prepare(kInsertUpload)
        .bindAll(storedName, *user_.tenantId, user_.userId, fileName_, static_cast<std::int64_t>(size_), type->contentType,
                 formatTime(services_.clock.now()))
        .run();
    // The rename happens before the commit, so the row is never committed without its file. kept_
    // then stops the destructor from deleting the temporary path, which no longer exists.
    std::filesystem::rename(tempPath_, finalPath);
    kept_ = true;
    try {
      tx.commit();
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove(finalPath, ec);
      throw;
    }
    return http::ok({{"url", kUploadsPrefix + storedName}, {"file_name", fileName_}, {"file_size", size_}});
  }

 private:
  // Keeps only the first refusal and always returns false, so a callback can return the result
  // directly to stop the reader. The default is status 200 with an error code, while server faults
  // and oversized files use 500 and 413.
  bool refuse(std::string message, int code = http::kBadRequest, int status = 200) {
    if (problem_.empty()) {
      problem_ = std::move(message);
      problemCode_ = code;
      problemStatus_ = status;
    }
    return false;
  }

  multipart::Reader::Callbacks callbacks() {
    multipart::Reader::Callbacks cb;
    cb.onPartBegin = [this](const multipart::PartHeaders& h) {
      inFile_ = false;
      // Each part resets inFile_, so the data of other fields goes to the size counter instead of
      // the file.
      if (h.name != "file") return true;  // another field: read and dropped
      if (sawFile_) return refuse("只能上传一个文件");
      if (!h.filename) return refuse("字段 file 应为文件");
      if (auto why = fileNameProblem(*h.filename)) return refuse(*why);
      fileName_ = *h.filename;
      // O_EXCL makes the call fail instead of reusing an existing path, and O_CLOEXEC keeps the
      // descriptor out of child processes.
      int fd = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      if (fd < 0) {
        logLine(std::string("[upload] cannot create a temporary file: ") + std::strerror(errno));
        return refuse("服务器内部错误", http::kInternal, 500);
      }
      file_ = FileDescriptor(fd);
      sawFile_ = true;
      inFile_ = true;
      return true;
    };
    cb.onPartData = [this](std::string_view data) {
      if (!inFile_) {
        otherBytes_ += data.size();
        // When the total is within the limit, the expression returns true without calling refuse.
        return otherBytes_ <= kMaxOtherFieldBytes || refuse("表单字段过大");
      }
      // Checked before writing, so the file never grows past the limit. With 50 MiB allowed, 49
      // MiB already stored plus a 2 MiB chunk is refused, and the message reads 50MB.
      if (size_ + data.size() > services_.rules.uploadMaxBytes)
        return refuse("文件大小不能超过 " + std::to_string(services_.rules.uploadMaxBytes / (1024 * 1024)) + "MB",
                      http::kPayloadTooLarge, 413);
      // Loops over partial writes and retries on EINTR; size_ counts only the bytes actually
      // written.
      while (!data.empty()) {
        auto n = ::write(file_.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          logLine(std::string("[upload] write failed: ") + std::strerror(errno));
          return refuse("服务器内部错误", http::kInternal, 500);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::size_t>(n);
      }
      return true;
    };
    cb.onPartEnd = [this] {
      inFile_ = false;
      return true;
    };
    return cb;
  }

  Services& services_;
  http::AuthUser user_;
  std::filesystem::path tempPath_;
  multipart::Reader reader_;
  FileDescriptor file_;
  std::string fileName_;
  std::size_t size_ = 0;
  std::size_t otherBytes_ = 0;
  // sawFile_ records that a file part was accepted, and inFile_ records whether the current part
  // is that file.
  bool sawFile_ = false;
  bool inFile_ = false;
  // Set once the temporary file has been renamed into place.
  bool kept_ = false;
  bool readerFailed_ = false;
  // The first refusal, with its API code and HTTP status, which finish reports.
  std::string problem_;
  int problemCode_ = http::kBadRequest;
  int problemStatus_ = 200;
};

}  // namespace

// Uses the text after the last dot, so report.tar.zip is judged as .zip, and a name without a dot
// has no type.
const FileType* fileTypeOf(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string ext = lowerAscii(fileName.substr(dot));
  for (const auto& t : kFileTypes)
    if (ext == t.extension) return &t;
  return nullptr;
}

std::optional<std::string> fileNameProblem(std::string_view name) {
  if (trim(name).empty()) return "文件名不能为空";
  // The length limit counts bytes, up to 255. The bytes of multi-byte UTF-8 characters are all at
  // least 0x80, so they pass the control-character test.
  if (name.size() > kMaxFileNameBytes || utf8Length(name) == std::string::npos) return "文件名无效";
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return "文件名无效";
  if (!fileTypeOf(name)) return "不支持的文件类型";
  return std::nullopt;
}

// A URL yields a record only if it starts with the uploads prefix, the rest is a well-formed
// stored name, and the row belongs to tenantId; in every other case nothing is returned.
std::optional<UploadRecord> findTenantUpload(db::Database& db, const std::string& tenantId, const std::string& fileUrl) {
  std::string_view url = fileUrl;
  std::string_view prefix = kUploadsPrefix;
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string name(url.substr(prefix.size()));
  if (!isStoredName(name)) return std::nullopt;
  std::string owner;
  auto record = readUpload(db, name, &owner);
  if (!record || owner != tenantId) return std::nullopt;
  return record;
}

void registerUploadRoutes(http::Router& router, Services& services) {
  // The body limit adds kMultipartOverhead to the file limit, so boundaries and part headers fit
  // around a file of the full allowed size. The sink is created only when the content type carries
  // a boundary.
  router.addStreaming("POST", "/upload", http::Access::tenantUser(),
                      services.rules.uploadMaxBytes + kMultipartOverhead,
                      [&services](http::RequestContext& ctx) -> std::unique_ptr<http::BodySink> {
                        auto boundary = multipart::boundaryOf(ctx.request.header("content-type"));
                        if (!boundary) throw http::badRequest("请以 multipart/form-data 上传文件");
                        return std::make_unique<UploadSink>(services, ctx.me(), *boundary);
                      });
  // Captured by value, so the lookup keeps its own copy of the directory path.
  std::filesystem::path dir = services.uploadsDir;
  router.setFileLookup([dir](db::Database& db, const std::string& name) -> std::optional<http::StoredFile> {
    if (!isStoredName(name)) return std::nullopt;
    auto record = readUpload(db, name, nullptr);
    if (!record) return std::nullopt;
    const FileType* type = fileTypeOf(name);
    // Serves any recorded upload by name, with no tenant check. The content type comes from the
    // row, the third field is the negation of the type's media flag, and the client's file name is
    // passed along.
    return http::StoredFile{(dir / name).string(), record->contentType, !type->media, record->fileName};
  });
}

}  // namespace velmora::backend::domain
