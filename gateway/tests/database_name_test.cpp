// How databases are named: what people see of a URL, and what is wrong with one.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "database/name.h"
#include "database/plain_text.h"

using ledger::complaintAbout;
using ledger::shownName;

TEST(DatabaseName, IsShownWithoutThePassword)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"ledger.db", "ledger.db"},
        {"a@b:c/ledger.db", "a@b:c/ledger.db"},
        {"postgresql://fred:secret@db.example:5432/ledger",
         "postgresql://fred@db.example:5432/ledger"},
        {"postgres://fred:secret@db.example", "postgres://fred@db.example"},
        {"postgresql://fred@[::1]:5432/ledger", "postgresql://fred@[::1]:5432/ledger"},
        {"postgresql://:secret@db/ledger", "postgresql://db/ledger"},
        {"postgresql:///ledger?user=fred&password=secret", "postgresql:///ledger"},
        {"postgresql://a:1,b:2/ledger?sslpassword=secret", "postgresql://a:1,b:2/ledger"},
    };
    for (const auto& [name, shown] : names) EXPECT_EQ(shown, shownName(name));
}

TEST(DatabaseName, ShowsNothingOfAUrlWhosePasswordCannotBeToldFromTheRest)
{
    for (const char* const name :
         {"postgresql://fred:sec/ret@db/ledger", "postgresql://fred:sec?ret@db/ledger",
          "postgresql://fred:sec#ret@db/ledger", "postgresql://fred:sec@ret@db/ledger",
          "postgresql://db/ledger?password=secret@more", "postgresql://fred:secret",
          "postgresql://fred:secret/ledger", "postgresql://[::1]:secret/ledger",
          "postgresql://a:1,b:secret/ledger"}) {
        EXPECT_EQ("postgresql://...", shownName(name)) << name;
        EXPECT_NE(std::string::npos,
                  complaintAbout(name).find(
                      "is not postgresql://USER:PASSWORD@HOST:PORT/NAME; in a user, password"))
            << complaintAbout(name);
    }
}

TEST(DatabaseName, IsShownInATextWithoutItsPassword)
{
    EXPECT_EQ("unknown: --databse postgresql://fred@db/x, \"postgres://...\" and more",
              ledger::withoutPasswords("unknown: --databse postgresql://fred:secret@db/x, "
                                       "\"postgres://a:b@c@d\" and more"));
    EXPECT_EQ("nothing of it", ledger::withoutPasswords("nothing of it"));
}

TEST(DatabaseName, MustBeOne)
{
    EXPECT_EQ("", complaintAbout("ledger.db"));
    EXPECT_EQ("", complaintAbout("postgresql.db"));
    EXPECT_NE("", complaintAbout(""));
    EXPECT_NE("", complaintAbout(":memory:"));
    EXPECT_EQ("", complaintAbout("./a://ledger.db"));
    for (const char* const name :
         {"PostgreSQL://fred:secret@db/ledger", "postgresql+ssl://fred:secret@db/ledger"}) {
        EXPECT_EQ("the URL is not postgresql://USER:PASSWORD@HOST:PORT/NAME", complaintAbout(name));
    }
}

#ifdef GATEWAY_HAS_POSTGRESQL

TEST(DatabaseName, MayBeAUrl)
{
    for (const char* const name :
         {"postgresql://", "postgres://db", "postgresql://fred:s%2Fcret@db:5432/ledger",
          "postgresql:///ledger?host=/run/postgresql&connect_timeout=5"}) {
        EXPECT_EQ("", complaintAbout(name)) << name;
    }
}

TEST(DatabaseName, IsComplainedAboutWithoutThePassword)
{
    EXPECT_EQ("the URL cannot be read: invalid percent-encoded token",
              complaintAbout("postgresql://fred:secret%zz@db/ledger"));
    EXPECT_EQ("the URL cannot be read: invalid URI query parameter",
              complaintAbout("postgresql://fred:secret@db/ledger?secret=1"));
}

#else

TEST(DatabaseName, IsNoUrlInADaemonWithoutPostgresql)
{
    EXPECT_EQ("this qpxgatewayd was built without PostgreSQL; build it where libpq-dev is "
              "installed, or give a file of SQLite",
              complaintAbout("postgresql://fred:secret@db/ledger"));
}

#endif

TEST(PlainText, IsUtf8AsItIs)
{
    const std::string text = "ACC00001 Cr\xC3\xA8me \xE2\x82\xAC \xF0\x9F\x8D\x9E";
    EXPECT_EQ(text, plain_text::fromBytes(text));
    EXPECT_EQ(text, plain_text::toBytes(text));
}

TEST(PlainText, HasACharacterForEachByteThatIsNoText)
{
    EXPECT_EQ("a\xF4\x8F\xBC\x80", plain_text::fromBytes(std::string("a\0", 2)));
    for (const std::string& bytes :
         {std::string("\0\0", 2), std::string("\xFF\xFE"), std::string("\xC0\x80"),
          std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"), std::string("\xE2\x82"),
          std::string("\xF0\x80\x80\x80"), std::string("\xE0\x80\x80"), std::string("\x80"),
          std::string("\xC3(")}) {
        EXPECT_NE(bytes, plain_text::fromBytes(bytes));
        EXPECT_EQ(bytes, plain_text::toBytes(plain_text::fromBytes(bytes)));
    }
}

TEST(PlainText, IsAnotherForOtherBytes)
{
    const std::string ours = "\xF4\x8F\xBC\x80";
    EXPECT_NE(plain_text::fromBytes(std::string(1, '\0')), plain_text::fromBytes(ours));
    EXPECT_EQ(ours, plain_text::toBytes(plain_text::fromBytes(ours)));
    EXPECT_EQ("\xF4\x8F\xBB\xBF", plain_text::fromBytes("\xF4\x8F\xBB\xBF"));
}
