// The browser test's server: two nearby shares on 127.0.0.1 and a protected file, described on
// standard output, until standard input closes.
//   link <url>   a nearby link to a small text file ("notes.txt")
//   page <url>   the viewer page of a second share, without a key (the protected-file mode)
//   file <path>  a protected file of "picture.png" made in <folder>
//   code <code>  its code; "other <code>" is a valid code of another file
//   late <url>   a link to open with the browser's clock ahead
//   html <url>   a link to a web page; "viewonly <url>" the same, view only
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/file_ops.hpp"
#include "share/nearby_server.hpp"
#include "share/protected_file.hpp"

using namespace orva::core;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);
    const std::string text = "Shopping list\nbread, apples, <b>not bold</b>\n";
    auto link = start_nearby_share(loopback, "notes.txt", as_bytes(text), kShareOneTime);
    auto page = start_nearby_share(loopback, "unused.txt", as_bytes("x"), kShareOneTime);
    auto late = start_nearby_share(loopback, "late.txt", as_bytes(text), kShareOneTime);
    const std::string html = "<h1 id=injected>Hello</h1><script>document.title = 'ran'</script>";
    auto web_page = start_nearby_share(loopback, "page.html", as_bytes(html), kShareOneTime);
    auto view_only = start_nearby_share(loopback, "page.html", as_bytes(html), kShareOneTime | kShareViewOnly);
    if (!link || !page || !late || !web_page || !view_only) return 1;

    // The smallest PNG: one transparent pixel.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    auto made = make_protected_file("picture.png", 1'700'000'000, ByteView(png, sizeof png));
    auto other = make_protected_file("other.png", 0, ByteView(png, sizeof png));
    if (!made || !other) return 1;
    auto saved = save_protected_file(folder, "picture.png", made->package);
    if (!saved) return 1;

    const std::string base = page->link.substr(0, page->link.find('#'));
    std::cout << "link " << link->link << "\npage " << base << "\nfile " << saved->string() << "\ncode "
              << made->code.view() << "\nother " << other->code.view() << "\nlate " << late->link << "\nhtml "
              << web_page->link << "\nviewonly " << view_only->link << "\nready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {}
    return 0;
}
