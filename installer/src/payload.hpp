// The files the setup carries, embedded at build time (`InstallerPayload`): the browser program
// and what it needs beside it, written into the version folder in this order.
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

/// This build's payload. A build without the "orva" row is a test build that installs nothing.
std::span<const PayloadFile> installer_payload();

}  // namespace orva::installer
