// Trace elements that own their names: the name field is the reference of the element's own
// text, and every copy owns its own text.
#include <zxmgm/tracespec.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scripted_agent.h"

namespace {

using zxtest::BytesOf;

// Checks that a trace element keeps its name text and the reference in its record in step through
// setting, copying and self-assignment. Each test sets a name, then compares the element's text
// with what the fixture's agent holds under dwNameRef. Expected references come from asking the
// agent to add the same text again, so the tests rely on equal texts sharing one reference. Copies
// are compared as raw bytes of the record base, which leaves the owned text to separate checks.
class TraceSpecTest : public zxtest::AgentTest {
 protected:
  // The text the agent reads under ref.
  std::u16string AgentText(std::uint32_t ref) {
    // Zeroed, so the result is an empty string if the call writes nothing.
    char16_t buffer[64] = {};
    agent.NameText(ref, buffer, 64);
    return buffer;
  }

  static CzxMgmTraceSpec Source() {
    CzxMgmTraceSpec s;
    // Each field gets a different value, so a copy that skips or swaps one changes the compared
    // bytes.
    s.dwCardNum = 1;
    s.dwPortNum = 2;
    s.dwParam1 = 11;
    s.dwParam2 = 12;
    s.dwParam3 = 13;
    s.dwParam4 = 14;
    s.dwParam5 = 15;
    s.dwParam6 = 16;
    s.dwParam7 = 17;
    s.SetstrName(u"source");
    return s;
  }
};

TEST_F(TraceSpecTest, DefaultElementHasAnEmptyNameThatIsNotNull) {
  const CzxMgmTraceSpec spec;
  ASSERT_NE(spec.GetlpszName(), nullptr);
  EXPECT_EQ(spec.GetlpszName()[0], u'\0');
  EXPECT_EQ(BytesOf(static_cast<const CzxMgmTraceRecord&>(spec)), zxtest::Bytes(40, 0));
}

TEST_F(TraceSpecTest, NameIsCopiedAndReferencedUnderItsText) {
  struct Case {
    const char16_t* text;
    std::u16string expected;
    bool referenced;
  } cases[] = {
      {u"trace-1", u"trace-1", true},
      {u"", u"", false},
      {nullptr, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
    CzxMgmTraceSpec spec;
    // An earlier name makes the empty and null cases prove that old text and reference are
    // cleared, not merely left at their defaults.
    spec.SetstrName(u"before");
    spec.SetstrName(c.text);
    EXPECT_EQ(spec.GetstrName(), c.expected);
    EXPECT_EQ(std::u16string(spec.GetlpszName()), c.expected);
    EXPECT_EQ(spec.dwNameRef, c.referenced ? agent.AddName(c.expected) : 0u);
    EXPECT_EQ(AgentText(spec.dwNameRef), c.expected);
  }
}

TEST_F(TraceSpecTest, NameIsTheElementsOwnCopy) {
  char16_t text[] = u"mine";
  CzxMgmTraceSpec spec;
  spec.SetstrName(text);
  text[0] = u'X';
  EXPECT_NE(spec.GetlpszName(), text);
  EXPECT_EQ(spec.GetstrName(), u"mine");
  // Its own text as the argument.
  spec.SetstrName(spec.GetlpszName());
  // The argument pointed into the element's own storage, so the setter must not lose the old text
  // before reading it.
  EXPECT_EQ(spec.GetstrName(), u"mine");
  EXPECT_EQ(spec.dwNameRef, agent.AddName(u"mine"));
}

TEST_F(TraceSpecTest, CopiesOwnTheirTextAndReferenceIt) {
  for (bool construct : {true, false}) {
    SCOPED_TRACE(construct ? "copy construction" : "copy assignment");
    CzxMgmTraceSpec source = Source();
    source.dwNameRef = 0xCAFE;  // stale: the copy names the text it holds
    CzxMgmTraceSpec assigned;
    assigned.SetstrName(u"old");
    assigned.dwParam7 = 99;
    std::optional<CzxMgmTraceSpec> constructed;
    // The optional lives outside the expression, so target stays valid below; in the assignment
    // pass it remains empty.
    const CzxMgmTraceSpec& target = construct ? constructed.emplace(source) : (assigned = source);

    // With the stale 0xCAFE replaced by the true reference, the whole records must match,
    // dwNameRef included.
    source.dwNameRef = agent.AddName(u"source");
    EXPECT_EQ(BytesOf(static_cast<const CzxMgmTraceRecord&>(target)),
              BytesOf(static_cast<const CzxMgmTraceRecord&>(source)));
    EXPECT_NE(target.GetlpszName(), source.GetlpszName());
    source.SetstrName(u"changed");
    EXPECT_EQ(target.GetstrName(), u"source");
  }
}

TEST_F(TraceSpecTest, SelfAssignmentChangesNothing) {
  CzxMgmTraceSpec spec = Source();
  spec.dwNameRef = 0xCAFE;  // not even a reference out of step with the text
  // The snapshot includes 0xCAFE: unlike a copy between two elements, self-assignment must not
  // renew the reference.
  const zxtest::Bytes before = BytesOf(static_cast<const CzxMgmTraceRecord&>(spec));
  const char16_t* name = spec.GetlpszName();

  zxtest::SelfAssign(spec);

  EXPECT_EQ(BytesOf(static_cast<const CzxMgmTraceRecord&>(spec)), before);
  EXPECT_EQ(spec.GetlpszName(), name);
  EXPECT_EQ(spec.GetstrName(), u"source");
}

TEST_F(TraceSpecTest, RequestsBeginWithTheTraceRecord) {
  CzxMgmTrSpecPort port;
  CzxMgmTrSpecFrameR fr;
  // Equal addresses put the record at offset 0 of the request.
  EXPECT_EQ(static_cast<const void*>(static_cast<CzxMgmTraceRecord*>(&port)),
            static_cast<const void*>(&port));
  EXPECT_EQ(static_cast<const void*>(static_cast<CzxMgmTraceRecord*>(&fr)),
            static_cast<const void*>(&fr));
  port.SetstrName(u"port trace");
  const CzxMgmTrSpecPort copy = port;
  EXPECT_EQ(copy.GetstrName(), u"port trace");
  EXPECT_EQ(copy.dwNameRef, agent.AddName(u"port trace"));
  EXPECT_NE(copy.GetlpszName(), port.GetlpszName());
}

}  // namespace
