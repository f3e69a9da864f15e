// The web view over a real scraper and collector on the simulated agent: what an API request
// answers once the collection it waited for has been told to the view.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zxmgm/zxcomm_agent.h>
#include <zxmgm/zxcomm_protocol.h>
#include <zxsim/sim.h>
#include <nlohmann/json.hpp>

#include "collect.h"
#include "scraper.h"
#include "web.h"

namespace {

// The simulated agent, its trace list answered slowly: the view reads the list after a
// collection has been recorded, and a request must not answer in between.
class SlowTraceListAgent final : public zxcomm::AgentWrapper {
 public:
  explicit SlowTraceListAgent(const std::string& json)
      : AgentWrapper(std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(json, "test.json"),
                                                       std::make_unique<zxsim::ManualClock>(0))) {}

  std::uint32_t Command(std::uint32_t h, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returned) override {
    if (command == zxcomm::kCmdTraceList)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return AgentWrapper::Command(h, command, request, requestLength, response, responseLength,
                                 returned);
  }
};

TEST(WebView, TheFirstAnswerHasTheTraceListOfItsCollection) {
  SlowTraceListAgent agent(R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1}]}],
    "traces": [{"card": 1, "port": 1, "name": "watched"}]})");
  zxcomm::ScopedAgent installed(agent);
  zxexp::Collector collector;
  zxexp::WebView web;
  zxexp::Scraper scraper(collector, {}, [&web](const zxexp::Sample& s, bool complete) {
    web.OnCollection(s, complete);
  });
  web.Attach(scraper, std::chrono::seconds(30));

  const zxexp::WebAnswer a = web.Answer("/api/state");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto doc = nlohmann::json::parse(a.body);
  ASSERT_EQ(doc["traces"].size(), 1u) << a.body;
  EXPECT_EQ(doc["traces"][0]["name"], "watched");
  EXPECT_EQ(doc["health"]["collections"], 1);
}

// A collection made for a scrape alone reads no trace list and keeps no sweep: the page's
// request that comes right after it must not answer "no traces" and no problems from it.
TEST(WebView, AnAnswerAfterAScrapeHoldsTheTraceListAndTheProblems) {
  SlowTraceListAgent agent(R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1,
    "dlcis": [{"dlci": 16, "status": "inactive"}]}]}],
    "traces": [{"card": 1, "port": 1, "name": "watched"}]})");
  zxcomm::ScopedAgent installed(agent);
  zxexp::Collector collector;
  zxexp::WebView web;
  zxexp::Scraper scraper(collector, {}, [&web](const zxexp::Sample& s, bool complete) {
    web.OnCollection(s, complete);
  });
  web.Attach(scraper, std::chrono::seconds(30), &collector);
  web.SetName("edge-7");
  for (int scrape = 0; scrape < 2; ++scrape) {
    ASSERT_NE(scraper.Scrape(std::chrono::seconds(30)), nullptr);
    const zxexp::WebAnswer a = web.Answer("/api/state");
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto doc = nlohmann::json::parse(a.body);
    EXPECT_EQ(doc["host"]["name"], "edge-7");
    ASSERT_EQ(doc["traces"].size(), 1u) << a.body;
    EXPECT_EQ(doc["traces"][0]["name"], "watched");
    ASSERT_TRUE(doc["problems"].is_object()) << a.body;
    ASSERT_EQ(doc["problems"]["findings"].size(), 1u) << a.body;
    EXPECT_EQ(doc["problems"]["findings"][0]["rule"], "circuit_inactive");
    EXPECT_EQ(doc["circuits"]["items"][0]["findings"], nlohmann::json::array({"circuit_inactive"}));
  }
}

// The simulated agent, whose names begin with a lone high surrogate.
class SurrogateNameAgent final : public zxcomm::AgentWrapper {
 public:
  explicit SurrogateNameAgent(const std::string& json)
      : AgentWrapper(std::make_unique<zxsim::SimAgent>(zxsim::ParseHost(json, "test.json"),
                                                       std::make_unique<zxsim::ManualClock>(0))) {}
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer,
                         std::uint32_t capacity) override {
    const std::uint32_t length = AgentWrapper::NameText(nameRef, buffer, capacity);
    if (length != 0 && capacity != 0) buffer[0] = 0xD800;
    return length;
  }
};

TEST(WebView, ALoneSurrogateInANameIsTheReplacementCharacterAndTheRestIsKept) {
  SurrogateNameAgent agent(R"({"cards": [{"card": 1, "ports": [{"port": 1, "protocol": 1}]}],
    "traces": [{"card": 1, "port": 1, "name": "?caf\u00e9"}]})");
  zxcomm::ScopedAgent installed(agent);
  zxexp::Collector collector;
  zxexp::WebView web;
  zxexp::Scraper scraper(collector, {}, [&web](const zxexp::Sample& s, bool complete) {
    web.OnCollection(s, complete);
  });
  web.Attach(scraper, std::chrono::seconds(30));
  const zxexp::WebAnswer a = web.Answer("/api/state");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto doc = nlohmann::json::parse(a.body);
  ASSERT_EQ(doc["traces"].size(), 1u) << a.body;
  EXPECT_EQ(doc["traces"][0]["name"], "\xEF\xBF\xBD" "caf\xC3\xA9");
}

}  // namespace
