// The files the setup carries, embedded at build time (`InstallerPayload`): the browser program
// and what it needs beside it (the feed file, the release key, the request filter module).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orva::installer {

struct PayloadFile {
    std::string_view name;  // path inside the version folder
    std::span<const std::uint8_t> bytes;
    bool executable = false;
};

/// The rows of a payload, in the order they are written.
using InstallerPayload = std::span<const PayloadFile>;

/// This build's payload. A build without the "orva" row is a test build that installs nothing.
InstallerPayload installer_payload();

}  // namespace orva::installer
