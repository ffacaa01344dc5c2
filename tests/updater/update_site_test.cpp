// The update site's URL list and the request paths in its download folder.
#include "updater/update_site.h"

#include "tests/common/log_capture.h"
#include "tests/common/site_url.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> parsed(const char *text)
{
    update_site_list list;
    int count = update_site_list_parse(text, &list);
    EXPECT_EQ(count, list.count);
    std::vector<std::string> out;
    for (int i = 0; i < list.count; i++)
        out.push_back(list.urls[i].text);
    return out;
}

} // namespace

TEST(UpdateSite, ListsTakeEveryUrlInOrderAndReportTheRest)
{
    struct list_case {
        const char *text;
        std::vector<std::string> urls;
        std::vector<std::string> log;
    };
    const list_case cases[] = {
        {nullptr, {}, {}},
        {"", {}, {}},
        {" \t ", {}, {}},
        {"http://a/d", {"http://a/d"}, {}},
        {"  https://a/d \t http://[::1]:81/e  ", {"https://a/d", "http://[::1]:81/e"}, {}},
        {"http://a/d ftp://b/ http://c/",
         {"http://a/d", "http://c/"},
         {"Update site URL 'ftp://b/' is not used: the URL does not begin with http:// or "
          "https://."}},
        {"http://1/ http://2/ http://3/ http://4/ http://5/ http://6/ http://7/ http://8/ "
         "http://9/",
         {"http://1/", "http://2/", "http://3/", "http://4/", "http://5/", "http://6/", "http://7/",
          "http://8/"},
         {"Update site URL 'http://9/' is not used: a list holds at most 8 URLs."}},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        test_util::log_capture log;
        EXPECT_EQ(parsed(c.text), c.urls);
        EXPECT_EQ(test_util::lines_of(log.text()), c.log);
    }
}

TEST(UpdateSite, TheEnvironmentReplacesTheBuiltInList)
{
    const char *built_in = "http://updates.morvelle.example/downloads/pelter_v3";
    struct environment_case {
        const char *value; // null: unset
        std::vector<std::string> urls;
        std::vector<std::string> log;
    };
    const environment_case cases[] = {
        {nullptr, {built_in}, {}},
        {"", {built_in}, {}},
        {"  ", {built_in}, {}},
        {"http://127.0.0.1:8081/a https://b/",
         {"http://127.0.0.1:8081/a", "https://b/"},
         {"Using the update site URLs of MORVELLE_UPDATE_URL in place of the built-in ones: "
          "'http://127.0.0.1:8081/a https://b/'."}},
        {"nonsense",
         {},
         {"Using the update site URLs of MORVELLE_UPDATE_URL in place of the built-in ones: "
          "'nonsense'.",
          "Update site URL 'nonsense' is not used: the URL does not begin with http:// or "
          "https://."}},
    };
    for (const environment_case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv(update_site_url_variable, c.value, 1);
        else
            unsetenv(update_site_url_variable);
        test_util::log_capture log;
        update_site_list list;
        EXPECT_EQ(update_site_list_load(built_in, &list), int(c.urls.size()));
        std::vector<std::string> urls;
        for (int i = 0; i < list.count; i++)
            urls.push_back(list.urls[i].text);
        EXPECT_EQ(urls, c.urls);
        EXPECT_EQ(test_util::lines_of(log.text()), c.log);
    }
    unsetenv(update_site_url_variable);
}

TEST(UpdateSite, FilePathsLieInTheFolder)
{
    const struct {
        const char *url, *name, *path;
    } cases[] = {
        {"http://h/downloads/pelter_v3", "manifest_linux64_executables.txt.gz",
         "/downloads/pelter_v3/manifest_linux64_executables.txt.gz"},
        {"http://h/downloads/pelter_v3/", "a", "/downloads/pelter_v3/a"},
        {"http://h/d//", "sub/a b", "/d/sub/a b"},
        {"http://h", "a", "/a"},
        {"http://h/", "a", "/a"},
        {"http://h/d", "/a", "/d/a"},
    };
    for (const auto &c : cases) {
        fixed_string path;
        update_site_file_path(test_util::site_url(c.url), c.name, &path);
        EXPECT_EQ(std::string(path.c_str()), c.path) << c.url << " " << c.name;
    }
    EXPECT_EQ(std::string(update_site_manifest_name) + update_site_signature_suffix,
              update_site_signature_name);
    EXPECT_EQ(std::string("/") + update_site_folder, update_site_folder_path);
}

TEST(UpdateSite, TheSiteOfARedirectedManifestIsItsFolder)
{
    const struct {
        const char *manifest_url, *name, *site;
    } cases[] = {
        {"https://cdn.example/m/pelter_v3/manifest_linux64_executables.txt.gz",
         "manifest_linux64_executables.txt.gz", "https://cdn.example/m/pelter_v3/"},
        {"http://h:8080/a/b/sub/list.gz", "sub/list.gz", "http://h:8080/a/b/"},
        {"http://h:8080/a/b/sub/list.gz", "/sub/list.gz", "http://h:8080/a/b/"},
        {"http://h/list.gz", "list.gz", "http://h/"},
    };
    for (const auto &c : cases) {
        http_url site;
        ASSERT_EQ(update_site_of_manifest(test_util::site_url(c.manifest_url), c.name, &site), 1);
        EXPECT_EQ(std::string(site.text), c.site) << c.manifest_url << " " << c.name;
        fixed_string path;
        update_site_file_path(site, c.name, &path);
        EXPECT_EQ(std::string(site.text).substr(0, std::string(site.text).find('/', 8)) +
                      path.c_str(),
                  c.manifest_url)
            << "the manifest is not where the site puts it";
    }
}
