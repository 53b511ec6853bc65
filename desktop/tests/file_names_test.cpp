#include "visit/file_names.hpp"

#include <string>

#include <gtest/gtest.h>

#include "link/messages.hpp"

namespace orva::desktop {
namespace {

TEST(CleanFileName, Table) {
    EXPECT_EQ(clean_file_name("C:\\Users\\x\\..report.pdf"), "report.pdf");
    EXPECT_EQ(clean_file_name("../../"), std::nullopt);
    EXPECT_EQ(clean_file_name(" \x01\xc2\x85 "), "__");
    EXPECT_EQ(clean_file_name("a\x7f"
                              "b\xc2\x9f"
                              "c"),
              "a_b_c");
    // An override that would show "exe.txt" as "txt.exe", a direction mark, an isolate and a byte
    // that is not UTF-8 all become "_": the name then passes the item-name check.
    auto override = clean_file_name("photo\xe2\x80\xaegpj.exe");
    EXPECT_EQ(override, "photo_gpj.exe");
    EXPECT_TRUE(core::is_file_name(*override));
    EXPECT_EQ(clean_file_name("a\xe2\x80\x8f"
                              "b\xe2\x81\xa6"
                              "c\xff.txt"),
              "a_b_c_.txt");
    EXPECT_EQ(clean_file_name("\xe2\x80\x83 x.txt \xe2\x80\x83"), "x.txt");

    auto txt = clean_file_name(std::string(296, 'n') + ".txt");
    ASSERT_TRUE(txt);
    EXPECT_EQ(txt->size(), 200u);
    EXPECT_EQ(*txt, std::string(196, 'n') + ".txt");

    auto long_ext = clean_file_name(std::string(287, 'n') + ".abcdefghijkl");
    ASSERT_TRUE(long_ext);
    EXPECT_EQ(long_ext->size(), 199u);

    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
    auto cut = clean_file_name(wide);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 198u);  // 99 whole characters, never half of one
}

TEST(NumberedFileName, Table) {
    EXPECT_EQ(numbered_file_name("a.b.c", 2), "a.b (2).c");
    EXPECT_EQ(numbered_file_name(".profile", 2), ".profile (2)");
    EXPECT_EQ(numbered_file_name("notes", 3), "notes (3)");
}

}  // namespace
}  // namespace orva::desktop
