// A ResponseWriter that keeps everything the handler wrote, for assertions.
#pragma once

#include <string>

#include "http.hpp"

namespace velmora::test {

class RecordingWriter final : public ResponseWriter {
public:
    Headers committed;
    std::string body;
    int pieces = 0;

protected:
    void commitHeader(int, const Headers& headers) override { committed = headers; }
    bool writeBody(std::string_view bytes) override {
        body.append(bytes);
        ++pieces;
        return true;
    }
    void abortBody() override {}
};

}  // namespace velmora::test
