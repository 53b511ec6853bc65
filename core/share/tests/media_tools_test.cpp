// The cleaner checked by independent tools: exiftool reads what details are left, Pillow decodes
// the pictures before and after.
#include "share/media_cleaner.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/iso_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using orva::test::read_bytes;
using orva::test::run_process;
using orva::test::TempDir;
using orva::test::write_bytes;

namespace {

// Group ("EXIF", "XMP", "IPTC", "QuickTime" ...) to "Tag=value" as exiftool reads the file.
using ToolTags = std::map<std::string, std::set<std::string>>;

// Turns exiftool's listing into sets of tags by group. The options ask for the general group
// (-G0), short tag names (-s), repeated and unknown tags (-a, -u) and raw numbers (-n). A line
// such as "[EXIF]   Artist   : Ana Owner" becomes "Artist=Ana Owner" under "EXIF"; lines of
// another shape are skipped.
ToolTags exiftool_tags(const std::filesystem::path& file) {
    auto result = run_process({"exiftool", "-q", "-q", "-G0", "-s", "-a", "-u", "-n", file.string()});
    EXPECT_EQ(result.exit_code, 0);
    ToolTags tags;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        auto close = line.find(']');
        // The first " : " ends the name, so a value that contains the same characters stays whole.
        auto colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
        std::string group = line.substr(1, close - 1);
        std::string name = line.substr(close + 1, colon - close - 1);
        name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
        tags[group].insert(name + "=" + line.substr(colon + 3));
    }
    return tags;
}

// Each assignment becomes one argument with a dash in front, such as "-EXIF:Artist=Ana Owner", and
// the file is changed in place with no backup copy. ASSERT_EQ needs a void function, and on
// failure it leaves this helper, not the calling test.
void exiftool_write(const std::filesystem::path& file, std::vector<std::string> assignments) {
    std::vector<std::string> argv = {"exiftool", "-q", "-q", "-overwrite_original"};
    for (auto& assignment : assignments) argv.push_back("-" + assignment);
    argv.push_back(file.string());
    ASSERT_EQ(run_process(argv).exit_code, 0);
}

std::string media_tool() { return (orva::test::source_dir() / "core/share/tests/media_tool.py").string(); }

void make_picture(const std::string& kind, const std::filesystem::path& file) {
    ASSERT_EQ(run_process({"/usr/bin/python3", media_tool(), "make", kind, file.string()}).exit_code, 0);
}

// Hands back what the script prints; the tests take "same\n" to mean equal pixels.
std::string compare_pixels(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto result = run_process({"/usr/bin/python3", media_tool(), "pixels", a.string(), b.string()});
    EXPECT_EQ(result.exit_code, 0);
    return result.out;
}

// Cleans the file into "cleaned" beside it and gives that path.
std::filesystem::path clean_file(const TempDir& dir, const std::filesystem::path& file) {
    auto cleaned = clean_media(read_bytes(file));
    EXPECT_TRUE(cleaned.has_value()) << cleaned.error().debug();
    if (!cleaned) return {};
    EXPECT_FALSE(cleaned->unchanged);
    // The name keeps its extension: "detailed.png" gives "cleaned-detailed.png".
    auto out = dir / ("cleaned-" + file.filename().string());
    write_bytes(out, to_plain(cleaned->bytes));
    return out;
}

// A big-endian TIFF whose one directory entry is the artist's name.
Bytes tiff_with_artist(std::string_view artist) {
    // The header takes 8 bytes, the entry count 2, the entry 12 and the next-directory offset 4,
    // so the text starts at 26. The count includes the closing zero: "Ana Owner" gives 10. TIFF
    // stores values of up to four bytes inside the entry, so the name must have at least four
    // characters for this offset to be right.
    Bytes out = to_bytes("MM");
    put_u16(out, 42);
    put_u32(out, 8);
    put_u16(out, 1);
    put_u16(out, 0x013B);
    put_u16(out, 2);
    put_u32(out, static_cast<std::uint32_t>(artist.size() + 1));
    put_u32(out, 8 + 2 + 12 + 4);
    put_u32(out, 0);
    put_text(out, artist);
    out.push_back(0);
    return out;
}

// Covers EXIF, GPS, XMP and IPTC. One list serves all picture kinds, and the groups a kind can
// hold are named in the test's own table.
const std::vector<std::string> kDetails = {
    "EXIF:Artist=Ana Owner",   "EXIF:DateTimeOriginal=2024:05:01 10:00:00",
    "GPSLatitude=48.85",       "GPSLatitudeRef=N",
    "EXIF:Model=Phone 9",      "XMP:Creator=Ana Owner",
    "XMP:Description=At home", "IPTC:By-line=Ana Owner",
};

}  // namespace

TEST(MediaCleanedForTools, PicturesKeepTheirPixelsAndLoseExifXmpAndIptc) {
    struct Case {
        std::string kind;
        std::set<std::string> written;  // the groups exiftool could write into this kind
    };
    const Case cases[] = {
        {"jpeg", {"EXIF", "XMP", "IPTC"}},
        {"png", {"EXIF", "XMP", "IPTC"}},
        {"webp", {"EXIF", "XMP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        TempDir dir;
        auto original = dir / ("original." + c.kind);
        auto detailed = dir / ("detailed." + c.kind);
        make_picture(c.kind, original);
        // The untouched copy stays behind so that the cleaned pixels can be compared with a file
        // exiftool has not rewritten.
        std::filesystem::copy_file(original, detailed);
        exiftool_write(detailed, kDetails);
        auto before = exiftool_tags(detailed);
        // Without this check, a group that exiftool failed to write would later count as removed
        // by the cleaner.
        for (const auto& group : c.written) EXPECT_TRUE(before.count(group)) << group << " was not written";
        // kDetails sets no colour profile, so it must come from the generated picture. It has to
        // be there for the comparison after cleaning to mean anything.
        ASSERT_TRUE(before.count("ICC_Profile"));

        auto cleaned = clean_file(dir, detailed);
        auto after = exiftool_tags(cleaned);
        for (const char* group : {"EXIF", "XMP", "IPTC", "Photoshop", "MakerNotes"}) {
            // The message is built only on failure, when the group exists and holds at least one
            // tag, so begin() can be read.
            EXPECT_FALSE(after.count(group)) << group << " left: " << *after[group].begin();
        }
        EXPECT_EQ(after["ICC_Profile"], before["ICC_Profile"]);
        EXPECT_EQ(compare_pixels(original, cleaned), "same\n");
        EXPECT_EQ(compare_pixels(detailed, cleaned), "same\n");
    }
}

TEST(MediaCleanedForTools, AJpegKeepsOnlyItsOrientation) {
    TempDir dir;
    auto detailed = dir / "turned.jpg";
    make_picture("jpeg", detailed);
    auto details = kDetails;
    // The # makes exiftool take 6 as the raw number instead of looking for a description with that
    // text.
    details.push_back("EXIF:Orientation#=6");
    exiftool_write(detailed, details);
    auto cleaned = clean_file(dir, detailed);
    auto after = exiftool_tags(cleaned);
    // Comparing the whole set also catches any extra tag that the rewritten Exif segment might
    // carry.
    EXPECT_EQ(after["EXIF"], std::set<std::string>{"Orientation=6"});
    EXPECT_FALSE(after.count("XMP"));
    EXPECT_FALSE(after.count("IPTC"));
    EXPECT_EQ(compare_pixels(detailed, cleaned), "same\n");
}

TEST(MediaCleanedForTools, AMovieLosesItsTagsTimesAndXmpButNotItsFrames) {
    TempDir dir;
    Bytes frames = to_bytes("sound frames, byte for byte: 0123456789abcdef");
    auto movie = dir / "movie.mp4";
    write_bytes(movie, orva::test::movie_fixture(frames));
    exiftool_write(movie, {"XMP:Creator=Ana Owner", "QuickTime:Artist=Ana Owner", "UserData:Comment=at home",
                           "Keys:Author=Ana Owner", "GPSCoordinates=48.85, 2.35"});
    auto before = exiftool_tags(movie);
    // Proves that the details were really written, so that their absence after cleaning is the
    // cleaner's work.
    ASSERT_TRUE(before.count("XMP"));
    ASSERT_TRUE(before["QuickTime"].count("Artist=Ana Owner"));

    auto cleaned = clean_file(dir, movie);
    auto after = exiftool_tags(cleaned);
    EXPECT_FALSE(after.count("XMP"));
    // Each entry is "name=value", so one search covers both: "Ana" would turn up in a value, "GPS"
    // and "Comment" in a name.
    for (const auto& tag : after["QuickTime"]) {
        EXPECT_EQ(tag.find("Ana"), std::string::npos) << tag;
        EXPECT_EQ(tag.find("GPS"), std::string::npos) << tag;
        EXPECT_EQ(tag.find("Comment"), std::string::npos) << tag;
        // Matches every name that ends in "Date". A time field of zero is listed by exiftool as
        // 0000:00:00 00:00:00.
        if (tag.find("Date=") != std::string::npos) {
            EXPECT_EQ(tag.substr(tag.find('=') + 1), "0000:00:00 00:00:00") << tag;
        }
    }
    // The loop above would also pass if no dates were left at all. These three require the movie,
    // track and media times to be present still and set to zero.
    EXPECT_TRUE(after["QuickTime"].count("CreateDate=0000:00:00 00:00:00"));
    EXPECT_TRUE(after["QuickTime"].count("TrackCreateDate=0000:00:00 00:00:00"));
    EXPECT_TRUE(after["QuickTime"].count("MediaCreateDate=0000:00:00 00:00:00"));
    Bytes written = read_bytes(movie);
    Bytes out = read_bytes(cleaned);
    // An equal size shows that details are overwritten in place. Movies store absolute positions
    // of their frames, which would be wrong if earlier bytes were taken out.
    ASSERT_EQ(out.size(), written.size());
    auto at = std::search(out.begin(), out.end(), frames.begin(), frames.end());
    EXPECT_NE(at, out.end()) << "the frames did not survive byte for byte";
}

TEST(MediaCleanedForTools, AHeifLosesItsExifAndXmpItemsButNotItsPicture) {
    TempDir dir;
    Bytes picture = to_bytes("coded picture bytes that must not change");
    // An Exif item in HEIF starts with a four-byte offset to its TIFF header, counted from the end
    // of that field. The 6 steps over "Exif" and its two zeros.
    Bytes exif = {0, 0, 0, 6};
    put_bytes(exif, to_bytes(std::string_view("Exif\0\0", 6)));
    put_bytes(exif, tiff_with_artist("Ana Owner"));
    Bytes xmp = to_bytes(
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='secret-owner'/></rdf:RDF></x:xmpmeta>");
    // This exiftool reads no Exif item from "idat", so the Exif item lies in "mdat" here.
    auto heif = orva::test::heif_fixture(picture, exif, xmp, orva::test::ExifIn::Mdat);
    auto file = dir / "photo.heic";
    write_bytes(file, heif.file);
    auto before = exiftool_tags(file);
    ASSERT_TRUE(before.count("EXIF")) << "exiftool did not read the fixture's Exif item";
    ASSERT_TRUE(before.count("XMP")) << "exiftool did not read the fixture's XMP item";

    auto cleaned = clean_file(dir, file);
    auto after = exiftool_tags(cleaned);
    EXPECT_FALSE(after.count("EXIF"));
    EXPECT_FALSE(after.count("XMP"));
    Bytes out = read_bytes(cleaned);
    // The picture must be found at the position it had in the fixture, not merely somewhere,
    // because the file's item locations point there.
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), out.begin() + static_cast<std::ptrdiff_t>(heif.picture_at)));
}
