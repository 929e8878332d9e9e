// Read-only file trees addressed by slash-separated names ("frontend/dist/index.html").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class FileTree {
public:
    virtual ~FileTree() = default;
    // Content of the file called `name`; nullopt when there is no such file (directories
    // are not files).
    virtual std::optional<std::string_view> read(std::string_view name) const = 0;
};

// The user interface compiled into the executable (generated at build time).
const FileTree& embeddedTree();

// A tree held in a map, for tests and tools.
class MapTree final : public FileTree {
public:
    explicit MapTree(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
    std::optional<std::string_view> read(std::string_view name) const override {
        auto it = files_.find(name);
        if (it == files_.end()) return std::nullopt;
        return std::string_view(it->second);
    }

private:
    std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace velmora
