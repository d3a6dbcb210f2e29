// The control port of qpxgatewayd: every operation that docs/gateway-control.json describes, who is
// refused, and that nobody can hold the gateway up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "control/control.h"
#include "control/web.h"
#include "daemon.h"
#include "http_client.h"
#include "scrambled.h"
#include "temporary_directory.h"

using Json = nlohmann::ordered_json;
using standin_test::ask;
using standin_test::Call;
using standin_test::Client;
using standin_test::Daemon;
using standin_test::HttpAnswer;
using standin_test::HttpConnection;
using standin_test::httpRequest;
using standin_test::TemporaryDirectory;

namespace {

Json description()
{
    std::ifstream file(CONTROL_DESCRIPTION);
    return Json::parse(file);
}

std::uint16_t controlPort(Daemon& daemon)
{
    daemon.port();
    const std::string mark = "control on http://127.0.0.1:";
    const std::size_t at = daemon.output().find(mark);
    if (at == std::string::npos) throw std::runtime_error("no control: " + daemon.output());
    return static_cast<std::uint16_t>(std::stoi(daemon.output().substr(at + mark.size())));
}

// Holds JSON against a schema of the description, as far as that uses them.
class Schemas {
public:
    explicit Schemas(const Json& description) : all_(description.at("components").at("schemas")) {}

    // "" or what does not fit, and where.
    std::string complaint(const Json& value, const Json& schema, const std::string& where) const
    {
        if (schema.contains("$ref")) {
            const auto name = schema["$ref"].get<std::string>();
            return complaint(value, all_.at(name.substr(name.rfind('/') + 1)), where);
        }
        if (value.is_null() && schema.value("nullable", false)) return "";
        const auto type = schema.at("type").get<std::string>();
        if (type == "integer") return value.is_number_integer() ? "" : where + " is no integer";
        if (type == "boolean") return value.is_boolean() ? "" : where + " is no boolean";
        if (type == "string") return ofString(value, schema, where);
        if (type == "array") return ofArray(value, schema, where);
        return ofObject(value, schema, where);
    }

private:
    static std::string ofString(const Json& value, const Json& schema, const std::string& where)
    {
        if (!value.is_string()) return where + " is no string";
        if (!schema.contains("enum")) return "";
        for (const Json& one : schema["enum"]) {
            if (one == value) return "";
        }
        return where + " is none of those that it may be";
    }

    std::string ofArray(const Json& value, const Json& schema, const std::string& where) const
    {
        if (!value.is_array()) return where + " is no array";
        for (const Json& item : value) {
            const std::string inside = complaint(item, schema.at("items"), where + "[]");
            if (!inside.empty()) return inside;
        }
        return "";
    }

    std::string ofObject(const Json& value, const Json& schema, const std::string& where) const
    {
        if (!value.is_object()) return where + " is no object";
        for (const Json& name : schema.value("required", Json::array())) {
            if (!value.contains(name.get<std::string>()))
                return where + " has no " + name.get<std::string>();
        }
        const Json properties = schema.value("properties", Json::object());
        const Json others = schema.value("additionalProperties", Json(true));
        for (const auto& [name, member] : value.items()) {
            std::string inside;
            if (properties.contains(name)) {
                inside = complaint(member, properties[name], where + "." + name);
            } else if (others.is_object()) {
                inside = complaint(member, others, where + "." + name);
            } else if (others == false) {
                inside = where + " has a " + name + ", which is not described";
            }
            if (!inside.empty()) return inside;
        }
        return "";
    }

    const Json all_;
};

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class Control : public testing::Test {
protected:
    Control()
    {
        std::ofstream(directory.file("answers.toml"))
            << "[[on]]\nprogram = \"PRICE\"\nanswer = \"100106\"\n\n"
               "[[on]]\nprogram = [\"A*\", \"B\"]\ncommarea = \"x\"\nanswer = \"y\"\n";
        std::ofstream(directory.file("registry.toml"))
            << "[[system]]\nname = \"VORNA\"\ndescription = \"Accounts\"\n"
               "[[user]]\nid = \"FRED\"\npassword = \"Blue7sky\"\n";
    }

    std::vector<std::string> everything() const
    {
        return {"--control",  "0",
                "--database", directory.file("ledger.db"),
                "--registry", directory.file("registry.toml"),
                "--script",   directory.file("answers.toml")};
    }

    const TemporaryDirectory directory;
};

// A daemon with a control port and no more.
class ControlPort : public testing::Test {
protected:
    Json get(const std::string& target)
    {
        const HttpAnswer answer = ask(control, "GET", target);
        EXPECT_EQ(200, answer.status) << target << answer.body;
        return Json::parse(answer.body);
    }

    HttpAnswer post(const std::string& target, const std::string& body = "")
    {
        return ask(control, "POST", target, body);
    }

    // Of an answer that is an error; "" when it is none.
    static std::string error(const HttpAnswer& answer)
    {
        return answer.status < 400 ? "" : Json::parse(answer.body).at("error").get<std::string>();
    }

    Daemon daemon{{"--control", "0"}};
    const std::uint16_t gateway = daemon.port();
    const std::uint16_t control = controlPort(daemon);
};

Call callOf(const std::string& program, const std::string& commarea)
{
    Call call;
    call.program = program;
    call.commarea = commarea;
    return call;
}

} // namespace

// --------------------------------------------------------------------------------- the description

TEST(ControlDescription, HasExactlyTheOperationsThatThereAre)
{
    std::set<std::string> described;
    const Json text = description();
    for (const auto& [path, methods] : text.at("paths").items()) {
        for (const auto& [method, operation] : methods.items())
            described.insert(upper(method) + " " + path);
    }
    const std::vector<std::string> all = control::Control::operations();
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), described);
}

TEST_F(Control, AnswersEveryOperationAsItIsDescribed)
{
    const Json text = description();
    const Schemas schemas(text);
    Daemon daemon(everything());
    const std::uint16_t control = controlPort(daemon);
    Client client(daemon.port());
    ASSERT_TRUE(client.shakeHands());
    Call first = callOf("ECHO", "hello");
    first.mode = 1;
    client.call(1, first);

    for (const auto& [path, methods] : text.at("paths").items()) {
        for (const auto& [method, operation] : methods.items()) {
            SCOPED_TRACE(upper(method) + " " + path);
            std::string target = path;
            std::string query;
            for (const Json& parameter : operation.value("parameters", Json::array())) {
                const auto name = parameter.at("name").get<std::string>();
                const Json& example = parameter.at("example");
                std::string value = example.is_string() ? example.get<std::string>()
                                                        : example.dump();
                if (name == "fault") { // one that is on
                    const HttpAnswer made = ask(control, "POST", "/api/faults",
                                                "{\"fault\":\"ping\"}");
                    value = Json::parse(made.body).at("number").dump();
                }
                const std::string mark = "{" + name + "}";
                if (parameter.at("in") == "path") {
                    target.replace(target.find(mark), mark.size(), value);
                } else {
                    query += (query.empty() ? "?" : "&") + name + "=" + value;
                }
            }
            std::string body;
            if (operation.contains("requestBody")) {
                const Json& content = operation["requestBody"]["content"]["application/json"];
                body = content.at("example").dump();
                EXPECT_EQ("",
                          schemas.complaint(content.at("example"), content.at("schema"), "body"));
            }
            HttpConnection connection(control);
            connection.send(httpRequest(upper(method), target + query, body));
            HttpAnswer answer = connection.readHead();
            const Json& responses = operation.at("responses");
            const std::string status = std::to_string(answer.status);
            ASSERT_TRUE(responses.contains(status)) << status;
            EXPECT_LT(answer.status, 300);
            const Json& content = responses[status].at("content");
            const std::string type = answer.headers["content-type"];
            const std::string plainType = type.substr(0, type.find(';'));
            ASSERT_TRUE(content.contains(plainType)) << type;
            if (plainType != "application/json") continue;
            answer.body = connection.readAll();
            EXPECT_EQ("", schemas.complaint(Json::parse(answer.body),
                                            content[plainType].at("schema"), "answer"))
                << answer.body;
        }
    }
    EXPECT_EQ(0, daemon.stop());
}

TEST_F(ControlPort, RefusesOtherMethodsAndAddressesWithAnErrorThatSaysWhatToDo)
{
    const Json text = description();
    const Schemas schemas(text);
    const Json& error = text.at("components").at("schemas").at("Error");
    for (const auto& [path, methods] : text.at("paths").items()) {
        const HttpAnswer answer = ask(control, "PUT", path);
        EXPECT_EQ(405, answer.status) << path;
        EXPECT_NE("", answer.headers.at("allow"));
        EXPECT_EQ("", schemas.complaint(Json::parse(answer.body), error, "answer")) << path;
    }
    const HttpAnswer nothing = ask(control, "GET", "/api/nothing");
    EXPECT_EQ(404, nothing.status);
    EXPECT_EQ("{\"error\":\"there is nothing at this address\",\"help\":\"GET /api/openapi.json "
              "shows all that there is\"}\n",
              nothing.body);
}

// --------------------------------------------------------------------------------------- questions

TEST_F(Control, TellsTheStateInNumbers)
{
    Daemon daemon(everything());
    const std::uint16_t control = controlPort(daemon);
    Client client(daemon.port());
    ASSERT_TRUE(client.shakeHands());
    Call call = callOf("LEDGER", std::string(80, ' '));
    call.mode = 1;
    client.call(1, call);
    client.call(2, callOf("PRICE", "1"));
    const Json state = Json::parse(ask(control, "GET", "/api/state").body);
    EXPECT_EQ(1, state["connections"]);
    EXPECT_EQ(1, state["units"]);
    EXPECT_EQ(2, state["calls"]);
    EXPECT_EQ(0, state["held"]);
    EXPECT_EQ(daemon.port(), state["port"]);
    EXPECT_EQ(directory.file("answers.toml"), state["script"]);
    const Json units = Json::parse(ask(control, "GET", "/api/units").body)["units"];
    ASSERT_EQ(1U, units.size());
    EXPECT_EQ(Json::array({"LEDGER"}), units[0]["programs"]);
    const Json ledger = Json::parse(ask(control, "GET", "/api/ledger").body);
    EXPECT_EQ(12101060, ledger["total"]);
    EXPECT_EQ("Harbour Light Bakery", ledger["accounts"][0]["name"]);
    const Json prices = Json::parse(ask(control, "GET", "/api/prices").body)["articles"];
    ASSERT_EQ(27U, prices.size());
    EXPECT_EQ(1890, prices[0]["prices"]["EUR"]);
    const Json users = Json::parse(ask(control, "GET", "/api/users").body)["users"];
    ASSERT_EQ(1U, users.size());
    EXPECT_EQ("FRED", users[0]["id"]);
}

TEST_F(ControlPort, ListsConnectionsAlsoThoseThatHaveEnded)
{
    Client first(gateway);
    ASSERT_TRUE(first.shakeHands());
    first.call(1, callOf("ECHO", "hello"));
    first.close();
    ASSERT_TRUE(daemon.awaitOutput("connection 1: closed"));
    Client second(gateway);
    ASSERT_TRUE(second.shakeHands());
    const Json connections = get("/api/connections")["connections"];
    ASSERT_EQ(2U, connections.size());
    EXPECT_EQ(2, connections[0]["connection"]);
    EXPECT_EQ("open", connections[0]["state"]);
    EXPECT_EQ("DEMO1", connections[0]["applid"]);
    EXPECT_EQ("closed by the client", connections[1]["state"]);
    EXPECT_EQ(1, connections[1]["calls"]);
}

TEST_F(ControlPort, ShowsACallWithItsDataAndNamesForEveryByte)
{
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    Call call = callOf("CHANECHO", "hello");
    call.user = "FRED";
    call.channel = standin_test::channelSection(
        "ORDER", 819, {standin_test::record("NAME", 1, 2, 819, 3, "Ann")});
    client.call(9, call);
    const Json list = get("/api/calls")["calls"];
    ASSERT_EQ(1U, list.size());
    EXPECT_EQ("CHANECHO", list[0]["program"]);
    EXPECT_EQ("FRED", list[0]["user"]);
    EXPECT_EQ(0, list[0]["code"]);
    EXPECT_EQ(false, list[0]["underWay"]);
    const Json one = get("/api/calls/1");
    EXPECT_EQ("hello", one["commarea"]["text"]);
    EXPECT_EQ("Ann", one["channel"]["containers"][0]["text"]);
    for (const char* const flow : {"requestFlow", "answerFlow"}) {
        std::size_t at = 0;
        std::string names;
        for (const Json& field : one[flow]["fields"]) {
            EXPECT_EQ(at, field["at"].get<std::size_t>()) << field;
            at += field["length"].get<std::size_t>();
            names += field["name"].get<std::string>() + "=" + field["value"].get<std::string>() +
                     "\n";
        }
        EXPECT_EQ(2 * at, one[flow]["hex"].get<std::string>().size());
        for (const char* const name : {"eyecatcher=\"Gate\"\n", "message id=9\n",
                                       "channel name=\"ORDER\"\n", "container name=\"NAME\"\n"})
            EXPECT_NE(std::string::npos, names.find(name)) << flow << name << names;
        EXPECT_EQ(std::string::npos, names.find("the rest")) << names;
    }
}

TEST_F(ControlPort, PagesThroughCalls)
{
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    for (int i = 1; i <= 7; ++i) client.call(i, callOf("ECHO", "x"));
    const auto numbers = [this](const std::string& query) {
        std::vector<int> all;
        const Json answer = get("/api/calls" + query);
        for (const Json& call : answer["calls"]) all.push_back(call["call"].get<int>());
        return all;
    };
    EXPECT_EQ((std::vector<int>{7, 6, 5}), numbers("?last=3"));
    EXPECT_EQ((std::vector<int>{4, 3, 2}), numbers("?last=3&before=5"));
    EXPECT_EQ((std::vector<int>{1}), numbers("?before=2"));
    EXPECT_EQ("last is not 1 to 1000", error(ask(control, "GET", "/api/calls?last=1001")));
    EXPECT_EQ("last is not 1 to 1000", error(ask(control, "GET", "/api/calls?last=0")));
    EXPECT_EQ("last is no number", error(ask(control, "GET", "/api/calls?last=-1")));
    EXPECT_EQ(404, ask(control, "GET", "/api/calls/8").status);
    EXPECT_EQ(400, ask(control, "GET", "/api/calls/x").status);
}

TEST_F(Control, NeverShowsPasswords)
{
    constexpr int kPasswords = 500;
    Daemon daemon(everything());
    const std::uint16_t control = controlPort(daemon);
    Client client(daemon.port());
    ASSERT_TRUE(client.shakeHands());
    std::mt19937 chance(20260302);
    std::uniform_int_distribution<int> letter('!', '~');
    std::vector<std::string> passwords;
    for (int i = 0; i < kPasswords; ++i) {
        std::string password;
        while (password.size() < 10) password += static_cast<char>(letter(chance));
        const standin::Bytes masked = standin_test::scrambled(password);
        standin::Bytes body = standin_test::eciBody(callOf("ECHO", "hello"));
        body[48] = static_cast<std::uint8_t>(masked.size());
        body.insert(body.begin() + 49, masked.begin(), masked.end());
        if (i % 5 == 4) body[60] = 0x7F; // the program's name is not there any more
        if (i % 5 == 3) body[47] = 1;    // of the password's length the last but one
        client.send(standin_test::flow(1, i + 1, "ECI", body));
        ASSERT_TRUE(client.read());
        passwords.push_back(password);
    }
    HttpConnection connection(control);
    for (int i = 0; i < kPasswords; ++i) {
        const std::string& password = passwords[static_cast<std::size_t>(i)];
        const HttpAnswer answer = ask(control, "GET", "/api/calls/" + std::to_string(i + 1));
        ASSERT_EQ(200, answer.status) << answer.body;
        const auto lowerHex = [](const standin::Bytes& bytes) {
            std::string hex = standin::toHex(bytes);
            hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
            for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return hex;
        };
        EXPECT_EQ(std::string::npos, answer.body.find(password)) << password;
        for (const standin::Bytes& bytes : {standin_test::scrambled(password),
                                            standin::Bytes(password.begin(), password.end())}) {
            EXPECT_EQ(std::string::npos, answer.body.find(lowerHex(bytes))) << password;
        }
    }
    for (const char* const target :
         {"/api/users", "/api/state", "/api/calls?last=1000", "/api/script"}) {
        const std::string body = ask(control, "GET", target).body;
        EXPECT_EQ(std::string::npos, body.find("Blue7sky"));
        EXPECT_EQ(std::string::npos, body.find("$y$"));
        EXPECT_EQ(std::string::npos, body.find("$6$"));
    }
}

// ---------------------------------------------------------------------------------------- switches

TEST_F(ControlPort, TurnsAFaultOnThatStrikesTheNextCallAndOffAgain)
{
    const HttpAnswer made = post("/api/faults",
                                 R"({"fault":"flow-error=61445@program:ECHO,once"})");
    ASSERT_EQ(201, made.status) << made.body;
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    client.send(standin_test::eciRequest(1, callOf("ECHO", "x")));
    EXPECT_EQ(61445, client.read().value().gatewayRc);
    Json faults = get("/api/faults");
    ASSERT_EQ(1U, faults["inForce"].size());
    EXPECT_EQ(1, faults["inForce"][0]["struck"]);
    EXPECT_EQ("61445", faults["inForce"][0]["argument"]);
    EXPECT_EQ("ECHO", faults["inForce"][0]["program"]);
    EXPECT_EQ(1, faults["inForce"][0]["times"]);
    EXPECT_EQ("x", client.call(2, callOf("ECHO", "x")).commarea);

    const std::string number = faults["inForce"][0]["number"].dump();
    EXPECT_EQ(200, ask(control, "DELETE", "/api/faults/" + number).status);
    EXPECT_EQ(404, ask(control, "DELETE", "/api/faults/" + number).status);
    EXPECT_TRUE(get("/api/faults")["inForce"].empty());
    EXPECT_EQ(Json::array({"flow-error"}), get("/api/calls/1")["faults"]);
}

TEST_F(Control, ShowsTheRecordingThatIsReplayed)
{
    const std::string folder = directory.file("monday");
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/connection-000001.jsonl").close();
    Daemon daemon({"--control", "0", "--replay", folder});
    daemon.port();

    const HttpAnswer answer = ask(controlPort(daemon), "GET", "/api/recordings");

    EXPECT_EQ(200, answer.status);
    const Json recordings = Json::parse(answer.body);
    EXPECT_EQ(folder, recordings["folder"]);
    EXPECT_EQ(Json::array({{{"name", "connection-000001.jsonl"}, {"size", 0}}}),
              recordings["recordings"]);
}

TEST_F(ControlPort, ShowsTheWholeArgumentOfAFault)
{
    for (const char* const argument : {"50~20", "50"}) {
        const HttpAnswer made = post("/api/faults",
                                     std::string(R"({"fault":"latency=)") + argument + R"("})");
        ASSERT_EQ(201, made.status) << made.body;
        EXPECT_EQ(argument, get("/api/faults")["inForce"].back()["argument"]);
    }
}

TEST_F(ControlPort, TakesASelectorInPartsAndRefusesWhatIsWrong)
{
    EXPECT_EQ(201, post("/api/faults", R"({"fault":"pieces=7","connection":3})").status);
    EXPECT_EQ(3, get("/api/faults")["inForce"][0]["connection"]);
    const auto refusal = [this](const std::string& body) {
        const HttpAnswer answer = post("/api/faults", body);
        EXPECT_EQ(400, answer.status) << body;
        return error(answer);
    };
    EXPECT_EQ("\"drpo\" is no misbehaviour", refusal(R"({"fault":"drpo"})"));
    EXPECT_EQ("GET /api/faults shows them all",
              Json::parse(post("/api/faults", R"({"fault":"drpo"})").body)["help"]);
    EXPECT_EQ("fault is missing", refusal("{}").substr(0, 16));
    EXPECT_EQ("there is no member \"falt\"", refusal(R"({"falt":"drop"})"));
    EXPECT_EQ("the body is no JSON", refusal("{"));
    EXPECT_EQ("the body is no JSON object", refusal("[]").substr(0, 26));
    EXPECT_EQ("times is no whole number from 0 to 2147483647",
              refusal(R"({"fault":"drop","times":-1})"));
    EXPECT_EQ("skip is no whole number from 0 to 2147483647",
              refusal(R"({"fault":"drop","skip":18446744073709551615})"));
    EXPECT_EQ("there is a selector in fault, and another one beside it",
              refusal(R"({"fault":"drop@once","times":2})"));
    EXPECT_EQ(1U, get("/api/faults")["inForce"].size());
}

TEST_F(ControlPort, HoldsAndReleasesAnswers)
{
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    EXPECT_EQ(201, post("/api/hold").status);
    for (int message = 1; message <= 4; ++message)
        client.send(standin_test::eciRequest(message, callOf("ECHO", "x")));
    ASSERT_TRUE(daemon.awaitOutput("answer 4"));
    EXPECT_EQ("{\"released\":1}\n", post("/api/release", R"({"message":3})").body);
    EXPECT_EQ(3, client.read().value().messageId);
    EXPECT_EQ("{\"released\":1}\n", post("/api/release", R"({"next":1})").body);
    EXPECT_EQ(1, client.read().value().messageId);
    const Json held = get("/api/held")["held"];
    ASSERT_EQ(2U, held.size());
    EXPECT_EQ(2, held[0]["message"]);
    const Json calls = get("/api/calls")["calls"];
    EXPECT_EQ(true, calls[0]["underWay"]);
    EXPECT_EQ(nullptr, calls[0]["code"]);
    EXPECT_EQ("{\"released\":2}\n", post("/api/release", R"({"reversed":true})").body);
    EXPECT_EQ(4, client.read().value().messageId);
    EXPECT_EQ(2, client.read().value().messageId);
    EXPECT_EQ("{\"released\":0}\n", post("/api/release").body);
    EXPECT_EQ("x", client.call(5, callOf("ECHO", "x")).commarea);
    EXPECT_EQ(400, post("/api/release", R"({"next":1,"message":2})").status);
    EXPECT_EQ(400, post("/api/release", R"({"next":0})").status);
}

TEST_F(ControlPort, EndsConnections)
{
    Client closed(gateway);
    ASSERT_TRUE(closed.shakeHands());
    EXPECT_EQ(200, post("/api/connections/1/close").status);
    EXPECT_EQ(10, closed.read().value().flowType);
    EXPECT_TRUE(closed.endsInOrder());
    Client dropped(gateway);
    ASSERT_TRUE(dropped.shakeHands());
    EXPECT_EQ(200, post("/api/connections/2/drop").status);
    EXPECT_TRUE(dropped.endsInOrder());
    Client reset(gateway);
    ASSERT_TRUE(reset.shakeHands());
    EXPECT_EQ(200, post("/api/connections/all/reset").status);
    EXPECT_FALSE(reset.endsInOrder());
    for (const char* const wrong :
         {"/api/connections/3/drop", "/api/connections/0/drop", "/api/connections/99999999999/drop",
          "/api/connections/all/drop", "/api/connections/all/eat"})
        EXPECT_EQ(404, post(wrong).status) << wrong;
    EXPECT_EQ(400, post("/api/connections/x/drop").status);
}

TEST_F(Control, ShowsTheScriptWithItsMatchesAndLoadsAnotherOne)
{
    Daemon daemon(everything());
    const std::uint16_t control = controlPort(daemon);
    Client client(daemon.port());
    ASSERT_TRUE(client.shakeHands());
    client.call(1, callOf("PRICE", std::string(6, ' ')));
    client.call(2, callOf("PRICE", std::string(6, ' ')));
    Json script = Json::parse(ask(control, "GET", "/api/script").body);
    ASSERT_EQ(2U, script["rules"].size());
    EXPECT_EQ("program PRICE", script["rules"][0]["calls"]);
    EXPECT_EQ(2, script["rules"][0]["matches"]);
    EXPECT_EQ("program A* or B, commarea", script["rules"][1]["calls"]);
    EXPECT_EQ(0, script["rules"][1]["matches"]);
    EXPECT_EQ(nullptr, script["problem"]);

    std::ofstream(directory.file("other.toml")) << "[[on]]\nprogram = \"PRICE\"\nanswer = \"2\"\n";
    std::ofstream(directory.file("wrong.toml")) << "[[on]]\nprogram = 3\nanswer = \"2\"\n";
    HttpAnswer answer = ask(control, "POST", "/api/script", R"({"file":"wrong.toml"})");
    EXPECT_EQ(400, answer.status);
    EXPECT_NE(std::string::npos, answer.body.find("line 2, column 11")) << answer.body;
    EXPECT_EQ("100106", client.call(3, callOf("PRICE", std::string(6, ' '))).commarea);
    answer = ask(control, "POST", "/api/script", R"({"file":"other.toml"})");
    ASSERT_EQ(200, answer.status) << answer.body;
    script = Json::parse(answer.body);
    EXPECT_EQ(directory.file("other.toml"), script["file"]);
    EXPECT_EQ(Json::array({"answers.toml", "other.toml", "registry.toml", "wrong.toml"}),
              script["files"]);
    EXPECT_EQ("2", client.call(4, callOf("PRICE", std::string(1, ' '))).commarea);

    // It is watched from now on, and the one before is not any more.
    std::ofstream(directory.file("other.toml")) << "[[on]]\nprogram = \"PRICE\"\nanswer = \"3\"\n";
    ASSERT_TRUE(daemon.awaitOutput("other.toml is read again")) << daemon.output();
    EXPECT_EQ("3", client.call(5, callOf("PRICE", std::string(1, ' '))).commarea);
    std::ofstream(directory.file("other.toml")) << "[[on]]\n";
    EXPECT_EQ(400, ask(control, "POST", "/api/script/reload").status);
    script = Json::parse(ask(control, "GET", "/api/script").body);
    EXPECT_TRUE(script["problem"].is_string());

    for (const char* const file : {"../answers.toml", "/etc/passwd", "", ".", "..", "not-there"}) {
        const std::string body = Json{{"file", file}}.dump();
        EXPECT_EQ(400, ask(control, "POST", "/api/script", body).status) << file;
    }
}

TEST_F(Control, DoesNotWaitForAPipeThatIsToBeAScript)
{
    ASSERT_EQ(0, ::mkfifo(directory.file("pipe.toml").c_str(), 0600));
    Daemon daemon({"--control", "0", "--script", directory.file("answers.toml")});
    const HttpAnswer answer = ask(controlPort(daemon), "POST", "/api/script",
                                  R"({"file":"pipe.toml"})");
    EXPECT_EQ(400, answer.status) << answer.body;
}

TEST(ControlWeb, AStreamThatFailsEndsItsOwnConnectionOnly)
{
    control::WebHandler handler;
    handler.precheck = [](const std::string&, const std::string&) {
        control::WebAnswer good;
        good.status = 0;
        return good;
    };
    handler.handle = [](const control::WebRequest& request) {
        control::WebAnswer answer;
        if (request.path == "/stream") {
            answer.stream = [](const control::WritePiece&) {
                throw std::runtime_error("it has failed");
            };
        }
        return answer;
    };
    handler.isPublic = [](const std::string&) { return true; };
    handler.errorBody = [](const std::string& problem) { return problem; };
    control::WebServer server("127.0.0.1", 0, "", handler);
    server.start();
    HttpConnection watching(server.port());
    ASSERT_TRUE(watching.send(httpRequest("GET", "/stream")));
    watching.readAll(); // until its end
    EXPECT_EQ(200, ask(server.port(), "GET", "/").status);
}

TEST_F(ControlPort, SaysWhatIsNotThereWithoutItsOption)
{
    EXPECT_EQ(409, ask(control, "GET", "/api/script").status);
    EXPECT_EQ("there is no database", error(ask(control, "GET", "/api/ledger")));
    EXPECT_EQ(409, ask(control, "GET", "/api/users").status);
    EXPECT_EQ("{\"systems\":[]}\n", ask(control, "GET", "/api/systems").body);
}

TEST_F(Control, BeginsAnewBehindAReset)
{
    Daemon daemon(everything());
    const std::uint16_t control = controlPort(daemon);
    Client client(daemon.port());
    ASSERT_TRUE(client.shakeHands());
    client.call(1, callOf("PRICE", std::string(6, ' ')));
    ask(control, "POST", "/api/hold");
    ask(control, "POST", "/api/faults", R"({"fault":"pieces=1"})");
    client.send(standin_test::eciRequest(2, callOf("ECHO", "x")));
    ASSERT_TRUE(daemon.awaitOutput("answer 2"));
    EXPECT_EQ(200, ask(control, "POST", "/api/reset").status);
    EXPECT_EQ(2, client.read().value().messageId);
    EXPECT_TRUE(Json::parse(ask(control, "GET", "/api/faults").body)["inForce"].empty());
    EXPECT_TRUE(Json::parse(ask(control, "GET", "/api/calls").body)["calls"].empty());
    const Json script = Json::parse(ask(control, "GET", "/api/script").body);
    EXPECT_EQ(0, script["rules"][0]["matches"]);
}

// ------------------------------------------------------------------------------------------ events

TEST_F(ControlPort, TellsOfCallsAsTheyHappen)
{
    HttpConnection watcher(control);
    watcher.send(httpRequest("GET", "/api/events"));
    EXPECT_EQ(200, watcher.readHead().status);
    EXPECT_NE(std::string::npos, watcher.readUpTo("event: state\n").find("event: state"));
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    client.call(1, callOf("ECHO", "hello"));
    EXPECT_NE("", watcher.readUpTo("\"program\":\"ECHO\""));
    EXPECT_NE(std::string::npos, watcher.readUpTo("\"underWay\":false").find("\"underWay\":false"));
    post("/api/faults", R"({"fault":"drop"})");
    EXPECT_NE(std::string::npos, watcher.readUpTo("\"settings\"").find("\"settings\""));
    EXPECT_EQ(0, daemon.stop()) << daemon.output();
    watcher.readAll(); // the stream ends with the daemon
}

TEST_F(ControlPort, HasEightWhoWatchAtOnceAndNoMore)
{
    std::vector<HttpConnection> watchers;
    for (int i = 0; i < 8; ++i) {
        watchers.emplace_back(control);
        watchers.back().send(httpRequest("GET", "/api/events"));
        EXPECT_EQ(200, watchers.back().readHead().status);
    }
    EXPECT_EQ(503, ask(control, "GET", "/api/events").status);
    EXPECT_EQ(200, ask(control, "GET", "/api/state").status);
}

// ------------------------------------------------------------------------------------- who may ask

TEST_F(ControlPort, RefusesForeignHostsOriginsAndSites)
{
    const auto status = [this](const std::string& headers) {
        return ask(control, "GET", "/api/state", "", headers).status;
    };
    const std::string port = std::to_string(control);
    EXPECT_EQ(200, status("Host: 127.0.0.1:" + port + "\r\n"));
    EXPECT_EQ(200, status("Host: localhost:" + port + "\r\n"));
    EXPECT_EQ(200, status("Host: [::1]:" + port + "\r\n"));
    EXPECT_EQ(200, status("Host: localhost:1\r\nOrigin: http://localhost:1\r\n"));
    EXPECT_EQ(200, status("Sec-Fetch-Site: same-origin\r\n"));
    EXPECT_EQ(200, status("Sec-Fetch-Site: none\r\n"));
    for (const char* const foreign :
         {"Host: rebound.example\r\n", "Host: 127.0.0.1.example\r\n", "Host: 10.0.0.1\r\n",
          "Host: \r\n", "Host: localhost\r\nHost: localhost\r\n", "Origin: http://page.example\r\n",
          "Origin: null\r\n", "Origin: https://127.0.0.1\r\n",
          "Host: localhost:1\r\nOrigin: http://localhost:2\r\n", "Sec-Fetch-Site: cross-site\r\n",
          "Sec-Fetch-Site: same-site\r\n"}) {
        EXPECT_EQ(403, status(foreign)) << foreign;
        EXPECT_EQ(403, ask(control, "POST", "/api/reset", "", foreign).status) << foreign;
    }
    EXPECT_EQ(415, ask(control, "POST", "/api/faults", R"({"fault":"drop"})",
                       "Content-Type: text/plain\r\n")
                       .status);
    EXPECT_TRUE(get("/api/faults")["inForce"].empty());
}

TEST_F(Control, AsksForTheTokenOfTheFile)
{
    std::ofstream(directory.file("token")) << "a-token-of-some-length\n";
    Daemon daemon({"--control", "0", "--control-token", directory.file("token")});
    const std::uint16_t control = controlPort(daemon);
    const auto status = [control](const std::string& token) {
        return ask(control, "GET", "/api/state", "",
                   token.empty() ? "" : "Authorization: " + token + "\r\n")
            .status;
    };
    EXPECT_EQ(401, status(""));
    EXPECT_EQ(401, status("Bearer a-token-of-some-lengtH"));
    EXPECT_EQ(401, status("Bearer a-token-of-some-length-"));
    EXPECT_EQ(401, status("Bearer "));
    EXPECT_EQ(401, status("a-token-of-some-length"));
    EXPECT_EQ(200, status("Bearer a-token-of-some-length"));
    EXPECT_EQ(200, ask(control, "GET", "/").status); // there is nothing in the page
    EXPECT_EQ(401, ask(control, "POST", "/api/reset").status);
    EXPECT_FALSE(daemon.wrote("a-token"));
}

TEST_F(Control, IsOpenToOthersWithATokenOnly)
{
    Daemon without({"--control", "0", "--control-host", "0.0.0.0"});
    EXPECT_EQ(2, without.end());
    EXPECT_TRUE(without.wrote("--control-host: others reach 0.0.0.0; give a file with a token"))
        << without.output();
    std::ofstream(directory.file("token")) << "a-token-of-some-length\n";
    Daemon with({"--control", "0", "--control-host", "0.0.0.0", "--control-token",
                 directory.file("token")});
    ASSERT_TRUE(with.awaitOutput("ready\n"));
    const std::string mark = "control on http://0.0.0.0:";
    const std::size_t at = with.output().find(mark);
    ASSERT_NE(std::string::npos, at) << with.output();
    const auto control = static_cast<std::uint16_t>(
        std::stoi(with.output().substr(at + mark.size())));
    const std::string token = "Authorization: Bearer a-token-of-some-length\r\n";
    EXPECT_EQ(200, ask(control, "GET", "/api/state", "", "Host: 192.0.2.7:80\r\n" + token).status);
    EXPECT_EQ(403, ask(control, "GET", "/api/state", "", "Host: page.example\r\n" + token).status);
    EXPECT_EQ(401, ask(control, "GET", "/api/state").status);
}

TEST_F(Control, RefusesATokenThatIsTooShortOrNotThere)
{
    std::ofstream(directory.file("short")) << "fifteen-letters\n";
    for (const char* const file : {"short", "not-there"}) {
        Daemon daemon({"--control", "0", "--control-token", directory.file(file)});
        EXPECT_EQ(10, daemon.end());
        EXPECT_TRUE(daemon.wrote("cannot use the token file")) << daemon.output();
        EXPECT_FALSE(daemon.wrote("fifteen-letters"));
    }
    Daemon daemon({"--control-token", directory.file("short")});
    EXPECT_EQ(2, daemon.end());
}

TEST_F(ControlPort, IsNotSharedWithAnotherDaemon)
{
    Daemon other({"--control", std::to_string(control)});
    EXPECT_EQ(3, other.end());
    EXPECT_TRUE(other.wrote("cannot listen on 127.0.0.1:" + std::to_string(control)))
        << other.output();
}

// ------------------------------------------------------------------------------------------ limits

TEST_F(ControlPort, RefusesWhatIsTooLargeOrCannotBeMeasured)
{
    const std::string large(65537, ' ');
    EXPECT_EQ(413, post("/api/faults", large).status);
    EXPECT_EQ(400, post("/api/faults", large.substr(1)).status); // read, and no JSON
    const auto status = [this](const std::string& text) {
        HttpConnection connection(control);
        connection.send(text);
        return connection.read().status;
    };
    const std::string start = "POST /api/faults HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Type: application/json\r\n";
    EXPECT_EQ(411, status(start + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    EXPECT_EQ(415, status(start + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(400, status(start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"));
    EXPECT_EQ(413, status(start + "Content-Length: 99999999999\r\n\r\n"));
    EXPECT_EQ(414,
              status("GET /" + std::string(600, 'x') + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(416,
              status("GET /api/state HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1\r\n\r\n"));
    EXPECT_EQ(400, status("no request\r\n\r\n"));
    std::string headers;
    while (headers.size() < 200000) headers += "X-Header: " + std::string(1000, 'x') + "\r\n";
    EXPECT_NE(200, status("GET /api/state HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n"));
    EXPECT_EQ(200, ask(control, "GET", "/api/state").status);
}

TEST_F(ControlPort, DoesNotHoldTheGatewayUpWhenItsClientsSayNothing)
{
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    std::vector<HttpConnection> silent;
    bool isFull = false;
    for (int i = 0; i < 40; ++i) {
        silent.emplace_back(control);
        silent.back().send("GET /api/st");
    }
    for (int i = 0; i < 20 && !isFull; ++i) {
        isFull = ask(control, "GET", "/api/state").status != 200; // 503, if there is time to tell
        EXPECT_EQ("x", client.call(i + 1, callOf("ECHO", "x")).commarea);
    }
    EXPECT_TRUE(isFull);
    silent.clear();
    while (ask(control, "GET", "/api/state").status != 200) {}
}

TEST_F(ControlPort, GoesOnWhileSomebodyWatchesWithoutReading)
{
    HttpConnection watcher(control);
    watcher.send(httpRequest("GET", "/api/events"));
    Client client(gateway);
    ASSERT_TRUE(client.shakeHands());
    for (int i = 1; i <= 3000; ++i) ASSERT_EQ("x", client.call(i, callOf("ECHO", "x")).commarea);
    EXPECT_EQ(3000, get("/api/state")["calls"]);
    EXPECT_EQ(0, daemon.stop());
}

TEST_F(ControlPort, TakesSeveralRequestsOnOneConnection)
{
    HttpConnection connection(control);
    for (int i = 0; i < 3; ++i) {
        connection.send("GET /api/held HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ("{\"held\":[]}\n", connection.read().body);
    }
}

TEST_F(ControlPort, ServesAPageThatMayRunNothingButItsOwn)
{
    const HttpAnswer page = ask(control, "GET", "/");
    EXPECT_EQ(200, page.status);
    const std::string& policy = page.headers.at("content-security-policy");
    EXPECT_EQ(0U, policy.find("default-src 'none'; script-src 'nonce-")) << policy;
    EXPECT_EQ(std::string::npos, policy.find("unsafe"));
    EXPECT_EQ(std::string::npos, page.body.find("NONCE"));
    EXPECT_EQ(std::string::npos, page.body.find("http://"));
    EXPECT_EQ(std::string::npos, page.body.find("https://"));
    EXPECT_EQ(std::string::npos, page.body.find("innerHTML"));
    EXPECT_EQ("nosniff", page.headers.at("x-content-type-options"));
    EXPECT_NE(policy, ask(control, "GET", "/").headers.at("content-security-policy"));
}
