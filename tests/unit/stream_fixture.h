// What the tests of text streams on real files share: the stream and the few steps every such
// test takes with it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "files/text_stream.h"

class StreamFixture : public ::testing::Test {
  protected:
    // Binds the stream to `path`, which must fit a bound name.
    void Bind(const std::string& path) {
        ASSERT_LE(path.size(), size_t(files::NameCapacity));
        files::BindName(s, path.c_str());
    }
    // Writes `bytes` through the stream.
    void Put(const std::string& bytes) {
        files::WriteText(s, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    }
    // Reads the stream to its end.
    std::string TakeUntilEnd() {
        std::string out;
        while (!files::AtEnd(s)) out += char(files::ReadChar(s));
        return out;
    }
    // Closes the stream when a test left it open.
    void CloseIfOpen() {
        if (s.Mode == files::StreamMode::Reading || s.Mode == files::StreamMode::Writing)
            files::CloseStream(s);
    }

    files::TextStream s{};
};
