/* The Graph service's base URL, as the environment gives it. */
#include "frame_support.h"

#include <gmock/gmock.h>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char *public_service = "https://graph.microsoft.com";

class GraphUrl : public ::testing::Test {
  protected:
    void TearDown() override
    {
        (void)unsetenv("TIRVAL_ONEDRIVE_GRAPH_URL");
        tirval_i_onedrive_graph_url_load();
    }
    static std::string loaded(const char *value)
    {
        (void)setenv("TIRVAL_ONEDRIVE_GRAPH_URL", value, 1);
        tirval_i_onedrive_graph_url_load();
        return tirval_i_onedrive_graph_url;
    }
};

TEST_F(GraphUrl, IsThePublicServiceByDefault)
{
    (void)unsetenv("TIRVAL_ONEDRIVE_GRAPH_URL");
    tirval_i_onedrive_graph_url_load();
    EXPECT_STREQ(tirval_i_onedrive_graph_url, public_service);
}

TEST_F(GraphUrl, IsTakenFromTheEnvironment)
{
    for (const char *url :
         {"https://graph.example", "https://graph.example:8443", "https://graph.example/below/it",
          "https://10.0.0.1:1", "https://[2001:db8::1]:443/x", "http://127.0.0.1:8080",
          "http://127.9.9.9", "http://localhost:65535/v", "http://LOCALHOST", "http://[::1]:80"}) {
        EXPECT_EQ(loaded(url), url);
    }
}

TEST_F(GraphUrl, LosesOneSlashAtItsEnd)
{
    EXPECT_EQ(loaded("https://graph.example/"), "https://graph.example");
    EXPECT_EQ(loaded("https://graph.example/a/"), "https://graph.example/a");
    EXPECT_EQ(loaded("https://graph.example//"), "https://graph.example/");
}

TEST_F(GraphUrl, DoesNotGoByPlainHttpToOtherMachines)
{
    for (const char *url : {"http://graph.example", "http://128.0.0.1", "http://localhost.example",
                            "http://127.0.0.1.example", "http://[::2]", "http://0.0.0.0"}) {
        EXPECT_EQ(loaded(url), public_service) << url;
    }
}

TEST_F(GraphUrl, IsThePublicServiceWhenTheValueIsNoBaseUrl)
{
    for (const char *url : {"",
                            "graph.example",
                            "ftp://graph.example",
                            "https://",
                            "https:///path",
                            "https://:80",
                            "https://graph.example:",
                            "https://graph.example:0",
                            "https://graph.example:65536",
                            "https://graph.example:8x",
                            "https://user@graph.example",
                            "https://graph.example?q",
                            "https://graph.example#f",
                            "https://graph example",
                            "https://graph.example/\n",
                            "https://[::1",
                            "https://[]",
                            "https://[1.2.3.4]",
                            "https://[::1]x",
                            "https://user:p@graph.example",
                            "https://graph.ex\xC3\xA4mple",
                            "https://a\\b",
                            "https://[0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000]"}) {
        EXPECT_EQ(loaded(url), public_service) << url;
    }
}

TEST_F(GraphUrl, AValueThatIsNotUsedIsAnErrorLineThatDoesNotRepeatIt)
{
    const memory_channel channel(TIRVAL_ONEDRIVE_ALL);
    (void)loaded("http://user:secret@elsewhere");
    ASSERT_EQ(channel.lines().size(), 1U);
    EXPECT_THAT(channel.lines()[0],
                HasSubstr("ERROR tirval_i_onedrive_graph_url_load: TIRVAL_ONEDRIVE_GRAPH_URL"));
    EXPECT_THAT(channel.text(), ::testing::Not(HasSubstr("secret")));
}

TEST_F(GraphUrl, AUsedValueIsNoLine)
{
    const memory_channel channel(TIRVAL_ONEDRIVE_ALL);
    (void)loaded("https://graph.example");
    EXPECT_THAT(channel.lines(), IsEmpty());
}

TEST_F(GraphUrl, IsReadWhenTheModuleIsActivated)
{
    (void)setenv("TIRVAL_ONEDRIVE_GRAPH_URL", "https://graph.example", 1);
    ASSERT_EQ(tirval_module_activate(&tirval_i_onedrive_common_module), 0);
    EXPECT_STREQ(tirval_i_onedrive_graph_url, "https://graph.example");
    (void)setenv("TIRVAL_ONEDRIVE_GRAPH_URL", "https://later.example", 1);
    ASSERT_EQ(tirval_module_activate(&tirval_i_onedrive_common_module), 0);
    EXPECT_STREQ(tirval_i_onedrive_graph_url, "https://graph.example") << "read once";
    (void)tirval_module_deactivate(&tirval_i_onedrive_common_module);
    (void)tirval_module_deactivate(&tirval_i_onedrive_common_module);
}

} // namespace
