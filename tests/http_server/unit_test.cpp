// Pure pieces of the server: Base64, the constant-time comparison and the request-body
// reader.
#include <gtest/gtest.h>

#include "http_server/basic_auth.h"
#include "http_server/json_body.h"

namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"aladdin:opensesame", "YWxhZGRpbjpvcGVuc2VzYW1l"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http_server::Base64Encode(in), out) << in;
}

TEST(ConstantTimeEqual, EqualOnlyWhenIdentical) {
  using http_server::ConstantTimeEqual;
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("Basic YQ==", "Basic YQ=="));
  EXPECT_FALSE(ConstantTimeEqual("Basic YQ=", "Basic YQ=="));    // prefix
  EXPECT_FALSE(ConstantTimeEqual("Basic YQ===", "Basic YQ=="));  // longer
  EXPECT_FALSE(ConstantTimeEqual("basic YQ==", "Basic YQ=="));
  EXPECT_FALSE(ConstantTimeEqual("", "Basic YQ=="));
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("Basic YQ==\0", 11), "Basic YQ=="));
}

TEST(JsonBody, ReadsTheFirstValueWithCaseInsensitiveKeys) {
  struct Case {
    std::string body;
    bool parses;
    std::string action;      // String("action")
    bool dnd;                // Bool("dnd")
    std::string field_error;  // error text from the field reads ("" for none)
  };
  const Case cases[] = {
      {R"({"action":"CHKI","dnd":true})", true, "CHKI", true, ""},
      {R"({"ACTION":"CHKI","Dnd":true})", true, "CHKI", true, ""},
      {R"({"action":"A","Action":"B"})", true, "B", false, ""},  // the last matching key wins
      {R"({"action":"CHKI"} trailing junk {)", true, "CHKI", false, ""},
      {R"({"action":"CHKI"}{"action":"OTHER"})", true, "CHKI", false, ""},
      {"  \n{\"action\":\"x\"}\n", true, "x", false, ""},
      {R"({"action":null,"dnd":null,"unknown":[1,2]})", true, "", false, ""},
      {R"({})", true, "", false, ""},
      {"null", true, "", false, ""},
      {R"({"action":101})", true, "", false, "json: cannot unmarshal number into field action of type string"},
      {R"({"dnd":"yes"})", true, "", false, "json: cannot unmarshal string into field dnd of type bool"},
      {R"({"action":true})", true, "", false, "json: cannot unmarshal bool into field action of type string"},
      {R"({"action":{"a":1}})", true, "", false, "json: cannot unmarshal object into field action of type string"},
      {R"({"action":"a<&>\u00e9"})", true, "a<&>\xc3\xa9", false, ""},
      {"", false, "", false, ""},
      {"{\"action\":", false, "", false, ""},
      {"not json", false, "", false, ""},
      {"[1,2]", false, "", false, ""},
      {"\"text\"", false, "", false, ""},
      {"{\"action\":\"\xff\"}", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http_server::JsonBody body;
    std::string err;
    ASSERT_EQ(body.Parse(c.body, &err), c.parses) << err;
    if (!c.parses) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    std::string field_err;
    EXPECT_EQ(body.String("action", &field_err), c.action);
    EXPECT_EQ(body.Bool("dnd", &field_err), c.dnd);
    EXPECT_EQ(field_err, c.field_error);
  }
}

TEST(JsonBody, FirstTypeErrorIsKept) {
  http_server::JsonBody body;
  std::string err;
  ASSERT_TRUE(body.Parse(R"({"room":1,"dnd":"x","name":"ok"})", &err));
  EXPECT_EQ(body.String("room", &err), "");
  EXPECT_EQ(body.Bool("dnd", &err), false);
  EXPECT_EQ(body.String("name", &err), "ok");
  EXPECT_EQ(err, "json: cannot unmarshal number into field room of type string");
}

TEST(JsonBody, DeepNestingIsAnErrorOrAValueNeverACrash) {
  std::string deep(100000, '[');
  http_server::JsonBody body;
  std::string err;
  EXPECT_FALSE(body.Parse(deep, &err));
  EXPECT_FALSE(body.Parse("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", &err));
  std::string nested = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + ",\"action\":\"x\"}";
  ASSERT_TRUE(body.Parse(nested, &err)) << err;
  EXPECT_EQ(body.String("action", &err), "x");
}

}  // namespace
