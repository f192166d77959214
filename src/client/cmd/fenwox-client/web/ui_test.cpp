/*
 * Checks the page rendering of Ui and the title table, without a server or a form. One test
 * renders the real template of the resource directory; the others that render write a small one
 * under the temporary directory, so that the run-once rule, load failures and an error halfway
 * through a page can be provoked. The output is collected in a string and compared.
 */
#include "client/cmd/fenwox-client/web/ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/stream.h"

namespace fenwox::client::cmd::fenwox_client::web {
namespace {

// A resource directory holding only the given template.
std::string resourceDirWith(const std::string& name, const std::string& templateText) {
  std::string dir = ::testing::TempDir() + "/ui-test-" + name;
  std::filesystem::create_directories(dir + "/templates");
  // The temporary stream closes at the end of this statement, so the text is in the file before a
  // Ui reads it.
  std::ofstream(dir + "/templates/index.html") << templateText;
  return dir;
}

TEST(UiTest, RendersTheRealTemplateForEveryPage) {
  Ui ui(FENWOX_RESOURCES);
  ASSERT_TRUE(ui.initTemplates().has_value());
  // The last two pages are not in the title table: an empty name leaves the title empty, and the
  // other shows up as itself with its quote escaped.
  struct Case {
    const char* page;
    const char* title;
  } cases[] = {{"home", "<title>Fenwox – Home</title>"},
               {"account", "<title>Fenwox – Account</title>"},
               {"", "<title>Fenwox – </title>"},
               {"x\"y", "<title>Fenwox – x&#34;y</title>"}};
  for (const Case& c : cases) {
    base::StringWriter out;
    ASSERT_TRUE(ui.render(out, {"1Addr", "http://m/", c.page}).has_value()) << c.page;
    EXPECT_NE(out.text.find(c.title), std::string::npos) << c.page << out.text.substr(0, 500);
    EXPECT_NE(out.text.find("data-participant=\"1Addr\""), std::string::npos);
  }
}

TEST(UiTest, LoadsOnceAndKeepsTheFirstResult) {
  std::string dir = resourceDirWith("once", "{{text \"page.home\"}}|{{.Page}}");
  Ui ui(dir);
  // Concurrent first calls all see the one load.
  std::vector<std::thread> callers;
  std::vector<int> results(8, 0);  // not vector<bool>: its elements share words
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { results[i] = ui.initTemplates().has_value(); });
  for (auto& t : callers) t.join();
  for (int r : results) EXPECT_EQ(r, 1);
  // The file is read once: a change takes effect only after a restart.
  std::ofstream(dir + "/templates/index.html") << "changed";
  EXPECT_TRUE(ui.initTemplates().has_value());
  base::StringWriter out;
  ASSERT_TRUE(ui.render(out, {"", "", "home"}).has_value());
  EXPECT_EQ(out.text, "Home|home");
}

TEST(UiTest, TemplateErrors) {
  Ui broken(resourceDirWith("broken", "{{if .Page}}never closed"));
  auto first = broken.initTemplates();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "template: index.html:1: unexpected end of input");
  auto again = broken.initTemplates();
  ASSERT_FALSE(again.has_value());
  // The second call gets the stored error of the first load, not a new one.
  EXPECT_EQ(again.error(), first.error());

  Ui missing(::testing::TempDir() + "/ui-test-no-such-dir");
  EXPECT_FALSE(missing.initTemplates().has_value());

  // A rendering error ends the page where it occurs.
  Ui failing(resourceDirWith("failing", "before {{dict 1}} after"));
  // Loading succeeds because the arguments of dict are only checked when the template runs.
  ASSERT_TRUE(failing.initTemplates().has_value());
  base::StringWriter out;
  auto r = failing.render(out, {"", "", "home"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("invalid dict call"), std::string::npos);
  EXPECT_EQ(out.text, "before ");
}

TEST(UiTest, PageTitles) {
  EXPECT_EQ(pageTitles().at("page.home"), "Home");
  EXPECT_EQ(pageTitles().at("page.account"), "Account");
  EXPECT_EQ(pageTitles().size(), 2u);
}

}  // namespace
}  // namespace fenwox::client::cmd::fenwox_client::web
