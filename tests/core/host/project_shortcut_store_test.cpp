#include "core/host/project_shortcut_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/host_process_info.h"
#include "shared/json/json_coding.h"
#include "test_support/temp_dir.h"

namespace quillane {
namespace {

class ProjectShortcutStoreTest : public ::testing::Test {
 protected:
  void writeFile(const std::string& text) {
    std::ofstream out(store.fileURL(), std::ios::binary);
    out << text;
  }
  std::vector<ProjectShortcutDefinition> loadEntries(const Json& entries) {
    writeFile(entries.dump());
    return store.load();
  }
  // The one project an entry gives, or absent when the entry is skipped.
  std::optional<ProjectShortcutDefinition> loadOne(const Json& entry) {
    auto projects = loadEntries(Json::array({entry}));
    if (projects.empty()) return std::nullopt;
    EXPECT_EQ(projects.size(), 1u);
    return projects.front();
  }

  TempDir folder;
  ProjectShortcutStore store{folder.path() / "projects.json"};
};

TEST_F(ProjectShortcutStoreTest, AnEntryWithOnlyAHomeRelativeFolderGetsEveryDefault) {
  const auto project = loadOne({{"directoryPath", "~/src/My_App"}});
  ASSERT_TRUE(project);
  EXPECT_EQ(*project,
            (ProjectShortcutDefinition{
                .id = "my-app",
                .title = "My_App",
                .subtitle = "",
                .directoryPath = HostProcessInfo::homeDirectory().string() + "/src/My_App",
                .defaultTmuxSession = "ql-my-app",
                .recommendedAgentId = "ql-auto",
                .stackBadge = "",
            }));
}

TEST_F(ProjectShortcutStoreTest, TextMembersAreCleanedAsTheTableSays) {
  struct Case {
    Json entry;
    std::string ProjectShortcutDefinition::*member;
    std::optional<std::string> expected;  // absent: the entry is skipped
  };
  using P = ProjectShortcutDefinition;
  const std::string sixtyOne(61, 'T');
  const Case cases[] = {
      {{{"id", "Foo Bar!!"}, {"directoryPath", "/p/x"}}, &P::id, "foo-bar"},
      {{{"id", "!!!"}, {"directoryPath", "/p/x"}}, &P::id, std::nullopt},
      {{{"id", ""}, {"directoryPath", "/p/x"}}, &P::id, std::nullopt},
      {{{"id", "Snake_Case--X"}, {"directoryPath", "/p/x"}}, &P::id, "snake-case-x"},
      {{{"id", std::string(45, 'a') + "-b"}, {"directoryPath", "/p/x"}},
       &P::id,
       std::string(40, 'a')},
      {{{"id", nullptr}, {"directoryPath", "/p/Null_Id"}}, &P::id, "null-id"},
      {{{"defaultTmuxSession", "Dev Shell"}, {"directoryPath", "/p/x"}},
       &P::defaultTmuxSession,
       "Dev-Shell"},
      {{{"defaultTmuxSession", "###"}, {"id", "abc"}, {"directoryPath", "/p/x"}},
       &P::defaultTmuxSession,
       "ql-abc"},
      {{{"defaultTmuxSession", "keep_under"}, {"directoryPath", "/p/x"}},
       &P::defaultTmuxSession,
       "keep_under"},
      {{{"title", sixtyOne}, {"directoryPath", "/p/x"}}, &P::title, std::string(60, 'T')},
      {{{"title", "   "}, {"directoryPath", "/p/Folder"}}, &P::title, "Folder"},
      {{{"title", " \u00E9t\u00E9 \n"}, {"directoryPath", "/p/x"}}, &P::title, "\u00E9t\u00E9"},
      {{{"subtitle", std::string(130, 's')}, {"directoryPath", "/p/x"}},
       &P::subtitle,
       std::string(120, 's')},
      {{{"recommendedAgentId", " ql-docs "}, {"directoryPath", "/p/x"}},
       &P::recommendedAgentId,
       "ql-docs"},
      {{{"recommendedAgentId", ""}, {"directoryPath", "/p/x"}}, &P::recommendedAgentId, "ql-auto"},
      {{{"stackBadge", std::string(50, 'b')}, {"directoryPath", "/p/x"}},
       &P::stackBadge,
       std::string(40, 'b')},
      {{{"directoryPath", "/Users/a/x/../y/"}}, &P::directoryPath, "/Users/a/y"},
      {{{"directoryPath", "  //p//./q///"}}, &P::directoryPath, "/p/q"},
      {{{"directoryPath", "src/app"}}, &P::directoryPath, std::nullopt},
      {{{"directoryPath", ""}}, &P::directoryPath, std::nullopt},
      {{{"directoryPath", "   "}}, &P::directoryPath, std::nullopt},
      {{{"title", "no folder"}}, &P::directoryPath, std::nullopt},
      {{{"directoryPath", "/p/" + std::string(1022, 'x')}}, &P::directoryPath, std::nullopt},
      {{{"directoryPath", "/p/" + std::string(1021, 'x')}},
       &P::directoryPath,
       "/p/" + std::string(1021, 'x')},
      {{{"directoryPath", std::string("/p/a\0b", 6)}}, &P::directoryPath, std::nullopt},
      {{{"directoryPath", "~no-such-user-quillane/x"}}, &P::directoryPath, std::nullopt},
      {{{"directoryPath", "~root/work"}},
       &P::directoryPath,
       HostProcessInfo::homeDirectoryOfUser("root").value_or("/root").string() + "/work"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.entry.dump());
    const auto project = loadOne(testCase.entry);
    if (!testCase.expected) {
      EXPECT_FALSE(project);
      continue;
    }
    ASSERT_TRUE(project);
    EXPECT_EQ((*project).*testCase.member, *testCase.expected);
  }
}

TEST_F(ProjectShortcutStoreTest, FilesOfTheWrongShapeOrSizeGiveAnEmptyList) {
  const Json valid = {{"directoryPath", "/p/x"}};
  const std::string cases[] = {
      Json{{"directoryPath", "/p/x"}}.dump(),  // an object at the top
      Json::array({valid, {{"directoryPath", "/p/y"}, {"title", 5}}}).dump(),  // a number
      Json::array({valid, {{"directoryPath", "/p/y"}, {"id", true}}}).dump(),
      Json::array({valid, "just text"}).dump(),
      "[" + valid.dump() + ",",             // cut short
      "[{\"directoryPath\":\"/p/\xff\"}]",  // not UTF-8
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    writeFile(text);
    EXPECT_TRUE(store.load().empty());
  }

  // A valid file padded past 262144 bytes; the same file at the limit loads.
  std::string atLimit = Json::array({valid}).dump();
  atLimit += std::string(ProjectShortcutStore::kMaxFileBytes - atLimit.size(), ' ');
  writeFile(atLimit);
  EXPECT_EQ(store.load().size(), 1u);
  writeFile(atLimit + " ");
  EXPECT_TRUE(store.load().empty());

  std::filesystem::remove(store.fileURL());
  EXPECT_TRUE(store.load().empty());
  std::filesystem::create_directory(store.fileURL());
  EXPECT_TRUE(store.load().empty());
}

TEST_F(ProjectShortcutStoreTest, UnknownMembersAreIgnoredAndTheFirstOfTwoIdsWins) {
  const auto projects = loadEntries(Json::array({
      {{"directoryPath", "/p/one"}, {"id", "same"}, {"colour", 7}},
      {{"directoryPath", "/p/two"}, {"id", "SAME"}},
      {{"directoryPath", "/p/three"}},
  }));
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].directoryPath, "/p/one");
  EXPECT_EQ(projects[1].id, "three");
}

TEST_F(ProjectShortcutStoreTest, AtMostThirtyProjectsAndSkippedEntriesDoNotCount) {
  Json entries =
      Json::array({{{"directoryPath", "relative"}}, {{"id", "!!"}, {"directoryPath", "/x"}}});
  for (int i = 0; i < 31; ++i) entries.push_back({{"directoryPath", "/p/n" + std::to_string(i)}});
  const auto projects = loadEntries(entries);
  ASSERT_EQ(projects.size(), 30u);
  EXPECT_EQ(projects.front().id, "n0");
  EXPECT_EQ(projects.back().id, "n29");
}

TEST_F(ProjectShortcutStoreTest, ProjectLooksUpTheExactIdInTheFileAsItIsNow) {
  loadEntries(Json::array({{{"directoryPath", "/p/alpha"}}}));
  EXPECT_TRUE(store.project("alpha"));
  EXPECT_FALSE(store.project("Alpha"));
  writeFile(Json::array({{{"directoryPath", "/p/beta"}}}).dump());
  EXPECT_FALSE(store.project("alpha"));
  EXPECT_TRUE(store.project("beta"));
}

}  // namespace
}  // namespace quillane
