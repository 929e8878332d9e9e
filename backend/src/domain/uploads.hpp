// File uploads: POST /upload takes one multipart part named "file" as it arrives, checks its
// name against the upload whitelist, stores it under a generated name in DIR/uploads, and the
// server gives it back under /uploads/ with the type of its extension.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend::domain {

inline constexpr const char* kUploadsPrefix = "/uploads/";
// Room for the multipart framing around the largest file.
inline constexpr std::size_t kMultipartOverhead = 64 * 1024;

struct FileType {
  const char* extension;  // ".png"
  const char* contentType;
  bool media;             // images and videos are shown inline; everything else is a download
};

// The whitelisted type of a file name's extension (compared without case), or null.
const FileType* fileTypeOf(std::string_view fileName);
// Nullopt when the name is acceptable, else the refusal's message: empty, too long, path
// separators, control characters, or an extension outside the whitelist.
std::optional<std::string> fileNameProblem(std::string_view fileName);

struct UploadRecord {
  std::string storedName;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::string contentType;
};
// The upload that `fileUrl` ("/uploads/<stored name>") names, when it belongs to the tenant.
std::optional<UploadRecord> findTenantUpload(db::Database& db, const std::string& tenantId, const std::string& fileUrl);

// POST /upload (streaming) and the lookup of stored files for /uploads/.
void registerUploadRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
