// What is so of a database because it is at a server, which several gateways share and which may
// go away.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client.h"
#include "daemon.h"
#include "database/database.h"
#include "http_client.h"
#include "ledger/ledger.h"
#include "orders/orders.h"
#include "postgresql_server.h"
#include "registry/registry.h"
#include "standin/gateway.h"
#include "temporary_directory.h"
#include "test_database.h"

using standin_test::Call;
using standin_test::Client;
using standin_test::Daemon;
using standin_test::Reply;
using standin_test::Session;
using standin_test::TemporaryDirectory;
using standin_test::TestDatabase;
using standin_test::urlAt;

namespace {

// While it lives, time stands still for this thread, but for its waits in poll(): one for what is
// not there is over at once, and its time has passed. They are counted.
class TimeOfWaits {
public:
    TimeOfWaits()
    {
        waits_ = 0;
        ::clock_gettime(CLOCK_MONOTONIC, &now_);
        isOn_ = true;
    }
    ~TimeOfWaits() { isOn_ = false; }
    TimeOfWaits(const TimeOfWaits&) = delete;
    TimeOfWaits& operator=(const TimeOfWaits&) = delete;

    static int waits() { return waits_; }

    static bool isOn() { return isOn_; }
    static timespec now() { return now_; }
    static void passBy(int milliseconds)
    {
        constexpr long kNanoseconds = 1'000'000'000;
        waits_ += 1;
        now_.tv_sec += milliseconds / 1000;
        now_.tv_nsec += milliseconds % 1000 * 1'000'000L;
        now_.tv_sec += now_.tv_nsec / kNanoseconds;
        now_.tv_nsec %= kNanoseconds;
    }

private:
    static inline thread_local bool isOn_ = false;
    static inline thread_local int waits_ = 0;
    static inline thread_local timespec now_{};
};

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now)
{
    if (TimeOfWaits::isOn() && clock == CLOCK_MONOTONIC) {
        *now = TimeOfWaits::now();
        return 0;
    }
    return static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
}

extern "C" int poll(pollfd* descriptors, nfds_t count, int limit)
{
    static auto* const real = reinterpret_cast<int (*)(pollfd*, nfds_t, int)>(
        ::dlsym(RTLD_NEXT, "poll"));
    if (!TimeOfWaits::isOn()) return real(descriptors, count, limit);
    const int ready = real(descriptors, count, 0);
    if (ready == 0 && limit > 0) TimeOfWaits::passBy(limit);
    return ready;
}

namespace {

// A gateway with the ledger, and a caller of it.
class Branch {
public:
    explicit Branch(const std::string& database)
    {
        gateway_.setProgram("LEDGER",
                            std::make_shared<ledger::Ledger>(
                                database, [this](standin::LogLevel, const std::string& line) {
                                    const std::lock_guard<std::mutex> guard(lock_);
                                    log_ += line + '\n';
                                }));
        EXPECT_TRUE(client_.shakeHands());
    }

    Reply run(const std::string& front, int mode = 0, int token = 0)
    {
        Call call;
        call.program = "LEDGER";
        call.commarea = front;
        call.commarea.resize(80, ' ');
        call.mode = mode;
        call.token = token;
        return client_.call(1, call);
    }

    std::string balance(const std::string& account)
    {
        const Reply reply = run("Q  " + account);
        return reply.commarea.size() == 80 ? reply.commarea.substr(23, 13) : "none";
    }

    std::string log()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        return log_;
    }

private:
    std::mutex lock_;
    std::string log_; // guarded by lock_
    standin::Gateway gateway_;
    Client client_{gateway_.port()};
};

class AtTheServer : public testing::Test {
protected:
    // Ends every connection of the daemon's kind at the server, and waits until they are gone.
    static void cutAll()
    {
        const std::string theirs = "FROM pg_stat_activity WHERE application_name = 'qpxgatewayd'";
        const Session session(urlAt("postgres"));
        session.run("SELECT pg_terminate_backend(pid, 60000) " + theirs);
    }

    const TestDatabase database;
    Branch first{database.name()};
    Branch second{database.name()};
};

} // namespace

TEST_F(AtTheServer, TwoGatewaysSeeEachOthersPostings)
{
    const int token = first.run("D  ACC00001000000010000", 1).luwToken;
    ASSERT_NE(0, token);
    EXPECT_EQ("+000001250000", second.balance("ACC00001"));
    EXPECT_EQ(0, first.run("", 2, token).vornRc);
    EXPECT_EQ("+000001240000", second.balance("ACC00001"));
    EXPECT_EQ(0, second.run("C  ACC00002000000010000").vornRc);
    EXPECT_EQ("+000000328475", first.balance("ACC00002"));
}

TEST_F(AtTheServer, ASecondGatewayThatWritesIsAnsweredAtOnce)
{
    const int token = first.run("D  ACC00001000000010000", 1).luwToken;
    EXPECT_EQ(-16, second.run("C  ACC00003000000000001").vornRc);
    EXPECT_EQ(-16, second.run("C  ACC00003000000000001", 1).vornRc);
    EXPECT_EQ(0, first.run("", 4, token).vornRc);
    EXPECT_EQ(0, second.run("C  ACC00003000000000001").vornRc);
}

TEST_F(AtTheServer, AUnitOfWorkIsRefusedBehindAnyPostingOfAnotherGateway)
{
    const int token = first.run("Q  ACC00001", 1).luwToken;
    EXPECT_EQ(0, second.run("C  ACC00003000000000001").vornRc);
    EXPECT_EQ(-16, first.run("D  ACC00002000000000001", 1, token).vornRc);
}

TEST_F(AtTheServer, AUnitOfWorkIsNotRefusedBehindAnotherGatewayThatHasChangedNothing)
{
    registry::Registry registry(database.name(), nullptr);
    const int token = first.run("Q  ACC00001", 1).luwToken;
    EXPECT_EQ("02", second.run("D  ACC00005000999999999").commarea.substr(1, 2));
    standin::EsiRequest request; // there is no such user
    request.userId = "FRED";
    request.currentPassword = "Blue7sky";
    registry.answer(request, [](const standin::EsiReply& reply) { EXPECT_NE(0, reply.vornRc); });
    EXPECT_EQ(0, first.run("D  ACC00002000000000001", 1, token).vornRc);
    EXPECT_EQ(0, first.run("", 2, token).vornRc);
    EXPECT_EQ("+000000318474", second.balance("ACC00002"));
}

TEST_F(AtTheServer, AWrongPasswordCountsAtBothGateways)
{
    registry::Registry here(database.name(), nullptr);
    registry::Registry there(database.name(), nullptr);
    const TemporaryDirectory directory;
    const std::string content = directory.file("registry.toml");
    std::ofstream(content) << "[rules]\nattempts = 3\n[[system]]\nname = \"MAIN\"\n"
                              "[[user]]\nid = \"FRED\"\npassword = \"Blue7sky\"\n";
    here.load(registry::readContent(content));
    there.load(registry::readContent(content));
    const auto verify = [](registry::Registry& at, const std::string& password) {
        standin::EsiRequest request;
        request.userId = "FRED";
        request.currentPassword = password;
        int code = 1;
        at.answer(request, [&code](const standin::EsiReply& reply) { code = reply.vornRc; });
        return code;
    };
    EXPECT_EQ(-106, verify(here, "wrong"));
    EXPECT_EQ(-106, verify(there, "wrong"));
    EXPECT_EQ(-106, verify(here, "wrong"));
    EXPECT_EQ(-27, verify(there, "Blue7sky"));
    EXPECT_EQ(-27, verify(here, "Blue7sky"));
}

// -------------------------------------------------------------------------------- lost connections

TEST_F(AtTheServer, AConnectionThatWasLostIdleIsMadeAnewAndNobodyLearnsOfIt)
{
    const int token = first.run("D  ACC00001000000010000", 1).luwToken;
    EXPECT_EQ(0, first.run("", 2, token).vornRc); // the unit's connection is kept for the next
    cutAll();
    EXPECT_EQ("+000001240000", first.balance("ACC00001"));
    EXPECT_EQ(0, first.run("C  ACC00001000000010000", 1).vornRc);
}

TEST_F(AtTheServer, AUnitOfWorkIsBackedOutWithItsConnection)
{
    const int token = first.run("D  ACC00001000000010000", 1).luwToken;
    cutAll();
    EXPECT_EQ(-9, first.run("C  ACC00002000000010000", 1, token).vornRc);
    EXPECT_EQ("+000001250000", first.balance("ACC00001"));
    for (const char* const part : {"LEDGER: call has failed: the connection to the server is lost",
                                   "terminating connection due to administrator command"}) {
        EXPECT_NE(std::string::npos, first.log().find(part)) << first.log();
    }
    EXPECT_EQ(0, first.run("D  ACC00001000000010000", 1).vornRc);
}

TEST_F(AtTheServer, ACommitWhoseConnectionIsLostIsNotAnsweredAsCommitted)
{
    const int token = first.run("D  ACC00001000000010000", 1).luwToken;
    cutAll();
    EXPECT_EQ(-9, first.run("", 2, token).vornRc);
    EXPECT_NE(std::string::npos, first.log().find("whether it is committed is in doubt"))
        << first.log();
    EXPECT_EQ("+000001250000", first.balance("ACC00001"));
    EXPECT_EQ(0, first.run("C  ACC00003000000000001").vornRc);
}

// A server that hangs: what it has taken is kept back until its processes go on.
TEST(AServerThatHangs, IsWaitedForAsLongAsTheUrlSays)
{
    const TestDatabase database;
    const ledger::Ledger made(database.name(), nullptr); // with more time than the branch has
    Branch branch(database.name() + "&connect_timeout=7");
    const int token = branch.run("D  ACC00001000000010000", 1).luwToken;
    ASSERT_NE(0, token);
    const Session session(urlAt("postgres"));
    const std::int64_t process = session.run("SELECT pid FROM pg_stat_activity WHERE "
                                             "state = 'idle in transaction' "
                                             "ORDER BY backend_start DESC");
    ASSERT_LT(0, process);
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(process), SIGSTOP));
    EXPECT_EQ(-9, branch.run("", 2, token).vornRc);
    EXPECT_NE(std::string::npos,
              branch.log().find("whether it is committed is in doubt: the server has not answered "
                                "for 7 seconds"))
        << branch.log();
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(process), SIGCONT));
    session.run("SELECT pg_terminate_backend(" + std::to_string(process) + ", 60000)");
    EXPECT_EQ(0, branch.run("C  ACC00003000000000001").vornRc); // over a connection of its own
}

// Or a gateway that ends would wait for it once for each unit of work.
TEST(AServerThatHangs, IsWaitedForOnceByWhatIsOnlyBackedOut)
{
    const TestDatabase database;
    constexpr int kUnits = 5;
    std::vector<std::unique_ptr<ledger::Database>> connections;
    std::vector<std::unique_ptr<ledger::Transaction>> units;
    for (int i = 0; i < kUnits; ++i) {
        connections.push_back(std::make_unique<ledger::Database>(database.name()));
        units.push_back(std::make_unique<ledger::Transaction>(*connections.back(),
                                                              ledger::Transaction::Kind::Deferred));
    }
    const Session session(urlAt("postgres"));
    const std::string theirs = " FROM pg_stat_activity WHERE state = 'idle in transaction'";
    ASSERT_LE(kUnits, session.run("SELECT count(*)" + theirs));
    std::vector<pid_t> processes;
    for (int i = 0; i < kUnits; ++i) {
        processes.push_back(static_cast<pid_t>(session.run(
            "SELECT pid" + theirs + " ORDER BY backend_start DESC OFFSET " + std::to_string(i))));
    }
    for (const pid_t process : processes) ASSERT_EQ(0, ::kill(process, SIGSTOP));
    {
        const TimeOfWaits time;
        units.clear();
        EXPECT_EQ(1, TimeOfWaits::waits());
    }
    for (const pid_t process : processes) {
        ASSERT_EQ(0, ::kill(process, SIGCONT));
        session.run("SELECT pg_terminate_backend(" + std::to_string(process) + ", 60000)");
    }
}

// ------------------------------------------------------------------------------------ the database

TEST(ANewDatabaseAtTheServer, IsMadeByOneOfManyThatBegin)
{
    const TestDatabase database;
    std::vector<std::thread> daemons;
    for (int i = 0; i < 2; ++i) {
        daemons.emplace_back([&database] {
            EXPECT_NO_THROW(ledger::Ledger(database.name(), nullptr));
            EXPECT_NO_THROW(orders::Orders(database.name(), nullptr));
            EXPECT_NO_THROW(registry::Registry(database.name(), nullptr));
        });
    }
    for (std::thread& each : daemons) each.join();
    EXPECT_EQ(12, database.ask("SELECT count(*) FROM account"));
    EXPECT_EQ(27, database.ask("SELECT count(*) FROM article"));
    EXPECT_EQ(1, database.ask("SELECT count(*) FROM rules"));
}

// As it is for who began just before another one had made it.
TEST(ANewDatabaseAtTheServer, IsWaitedForWhileItsRowIsNotSeen)
{
    const TestDatabase database;
    ledger::Ledger(database.name(), nullptr);
    database.change("DELETE FROM gateway_state");
    ledger::Database connection(database.name());
    try {
        const ledger::Transaction early(connection, ledger::Transaction::Kind::Immediate);
        FAIL() << "writes without the right to";
    } catch (const ledger::DatabaseError& error) {
        EXPECT_TRUE(error.isConflict()) << error.what();
    }
    database.change("INSERT INTO gateway_state VALUES (1, 0)");
    EXPECT_NO_THROW(ledger::Transaction(connection, ledger::Transaction::Kind::Immediate).commit());
}

TEST(ANewDatabaseAtTheServer, IsLeftAsItWasWhenItIsSomebodyElses)
{
    const TestDatabase database;
    database.change("CREATE TABLE other (x INTEGER)");
    try {
        const ledger::Ledger ledger(database.name(), nullptr);
        FAIL() << "somebody else's tables are taken for a ledger";
    } catch (const ledger::DatabaseError& error) {
        EXPECT_STREQ("it holds something else than a ledger of version 1", error.what());
    }
    EXPECT_EQ(1, database.ask("SELECT count(*) FROM pg_tables WHERE schemaname = "
                              "current_schema()"));
}

TEST(ANewDatabaseAtTheServer, KeepsTheTimeOfPostingsAsAFileDoes)
{
    const TestDatabase database;
    Branch(database.name()).run("C  ACC00001000000000001");
    EXPECT_EQ(1, database.ask("SELECT count(*) FROM journal WHERE posted ~ "
                              "'^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$'"));
}

TEST(ANewDatabaseAtTheServer, TakesWhatIsNoTextForAnUnknownName)
{
    const TestDatabase database;
    Branch branch(database.name());
    for (const std::string& account :
         {std::string("ACC00\0\0\0", 8), std::string("\xFF\xFE\x80XXXXX"),
          std::string("ACC0000\xC3")}) {
        const Reply reply = branch.run("Q  " + account);
        EXPECT_EQ(0, reply.vornRc);
        EXPECT_EQ("01", reply.commarea.substr(1, 2));
    }
}

// -------------------------------------------------------------------------------------- the daemon

namespace {

class DaemonAtTheServer : public testing::Test {
protected:
    // The server stays when a case is run again.
    void TearDown() override
    {
        for (const char* const what :
             {"DATABASE IF EXISTS latin WITH (FORCE)", "DATABASE IF EXISTS accounts WITH (FORCE)",
              "ROLE IF EXISTS secretive", "ROLE IF EXISTS poor"}) {
            server.run(std::string("DROP ") + what);
        }
    }

    void expectRefusal(const std::string& url, int code, const std::string& complaint)
    {
        Daemon daemon({"--port-file", "/nonexistent/port", "--database", url});
        EXPECT_EQ(code, daemon.end());
        EXPECT_TRUE(daemon.wrote(complaint)) << daemon.output();
        EXPECT_FALSE(daemon.wrote("Hidden7")) << daemon.output();
    }

    const Session server{urlAt("postgres")};
};

} // namespace

TEST_F(DaemonAtTheServer, RefusesWhatIsNoUrl)
{
    expectRefusal(
        "postgresql://fred:Hid/den7@db/x", 2,
        "--database: the URL is not postgresql://USER:PASSWORD@HOST:PORT/NAME; in a user");
    expectRefusal("postgresql://fred:Hidden7%zz@db/x", 2, "--database: the URL cannot be read: ");
    Daemon daemon({"--databse", "postgresql://fred:Hidden7@db/x"});
    EXPECT_EQ(2, daemon.end());
    EXPECT_TRUE(daemon.wrote("postgresql://fred@db/x --databse")) << daemon.output();
}

TEST_F(DaemonAtTheServer, SaysWhichServerIsNotThere)
{
    const TemporaryDirectory directory;
    const std::string folder = directory.file("nowhere");
    expectRefusal("postgresql://fred:Hidden7@/ledger?host=" + folder, 4,
                  "cannot use the database postgresql://fred@/ledger: connection to server on "
                  "socket \"" +
                      folder +
                      "/.s.PGSQL.5432\" failed: No such file or directory. See that the "
                      "server runs and has this database, which createdb makes");
}

TEST_F(DaemonAtTheServer, SaysThatADatabaseIsMissing)
{
    expectRefusal(urlAt("nothing", "&password=Hidden7"), 4,
                  "FATAL: database \"nothing\" does not exist. See that");
}

TEST_F(DaemonAtTheServer, SaysThatTheEncodingIsAnother)
{
    server.run("CREATE DATABASE latin ENCODING 'SQL_ASCII' TEMPLATE template0");
    expectRefusal(urlAt("latin"), 4,
                  "cannot use the database postgresql:///latin: its encoding is "
                  "not UTF8");
}

TEST_F(DaemonAtTheServer, SaysThatItMayMakeNoTables)
{
    server.run("CREATE ROLE poor LOGIN");
    expectRefusal(urlAt("postgres", "&user=poor&password=Hidden7"), 4,
                  "cannot use the database postgresql:///postgres: permission denied for schema "
                  "public. See that");
}

TEST_F(DaemonAtTheServer, ShowsThePasswordToNobody)
{
    server.run("CREATE ROLE secretive LOGIN PASSWORD 'Hidden7'");
    server.run("CREATE DATABASE accounts OWNER secretive");
    std::string url = urlAt("accounts", "&user=secretive");
    expectRefusal(url, 4, "fe_sendauth: no password supplied");
    expectRefusal(url + "&password=Hidden77", 4, "password authentication failed");
    url.insert(std::string("postgresql://").size(), "secretive:Hidden7@");

    const TemporaryDirectory directory;
    const std::string journal = directory.file("journal.jsonl");
    Daemon daemon(
        {"--database", url, "--journal", journal, "--control", "0", "--log-level", "debug"});
    Client client(daemon.port());
    ASSERT_TRUE(client.shakeHands());
    Call call;
    call.program = "LEDGER";
    call.commarea = "T" + std::string(79, ' ');
    EXPECT_EQ("00", client.call(1, call).commarea.substr(1, 2));
    EXPECT_TRUE(daemon.wrote("LEDGER and ORDERS on postgresql://secretive@/accounts"))
        << daemon.output();
    server.run("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity "
               "WHERE usename = 'secretive'");
    EXPECT_EQ(0, client.call(1, call).vornRc);
    server.run("ALTER DATABASE accounts ALLOW_CONNECTIONS false");
    server.run("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity "
               "WHERE usename = 'secretive'");
    EXPECT_EQ(-9, client.call(1, call).vornRc);

    const std::string mark = "control on http://127.0.0.1:";
    ASSERT_TRUE(daemon.wrote(mark)) << daemon.output();
    const int control = std::stoi(daemon.output().substr(daemon.output().find(mark) + mark.size()));
    const std::string shown =
        standin_test::ask(static_cast<std::uint16_t>(control), "GET", "/api/state").body;
    EXPECT_NE(std::string::npos, shown.find("postgresql://secretive@/accounts")) << shown;
    EXPECT_EQ(std::string::npos, shown.find("Hidden7")) << shown;
    EXPECT_EQ(0, daemon.stop());
    EXPECT_FALSE(daemon.wrote("Hidden7")) << daemon.output();
    std::ifstream stream(journal);
    const std::string lines((std::istreambuf_iterator<char>(stream)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, lines.find("LEDGER"));
    EXPECT_EQ(std::string::npos, lines.find("Hidden7"));
}
