// rtkfeedd-ntrip against casters: RTKLIB's str2str (NTRIP 1), a TLS front
// of socat's with certificates made here, and the tests' own NTRIP 2
// caster for what str2str does not do; a pty stands in for the device.
// Each test runs in a private mount and network namespace.
#include "harness.h"
#include "rtcm.h"
#include "support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

class NtripClientTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        ASSERT_TRUE(private_loopback());
    }
    void TearDown() override
    {
        for (pid_t p : helpers) {
            kill(-p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (client > 0) {
            kill(client, SIGKILL);
            waitpid(client, nullptr, 0);
        }
        DaemonTest::TearDown();
    }

    // A helper in a process group of its own, run by the shell.
    void background(const std::string &cmd)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
            _exit(127);
        }
        helpers.push_back(pid);
        usleep(400 * 1000);  // its listening socket
    }
    void fake_caster(int port, const std::string &answer, const std::string &more = "")
    {
        background(std::string("exec ") + FAKE_CASTER_BINARY + " --port " + std::to_string(port) +
                   " --answer " + answer + " " + more);
    }

    // The client with the daemon's arguments for the mountpoint MP on the
    // device /dev/ttyS0 (or the source-table query with mountpoint empty),
    // its standard error (and output) read when it has ended.
    void start_client(const std::string &host, int port, const std::string &mountpoint = "MP",
                      std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {NTRIP_CLIENT_BINARY, "-s", host, "-r", std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        if (!mountpoint.empty())
            for (const char *a : {"-m", mountpoint.c_str(), "-i", "1", "-D", "/dev/ttyS0", "-B",
                                  "115200", "-A", "8", "-T", "1", "-Y", "N"})
                args.push_back(a);
        int err[2], out[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        client = fork();
        if (client == 0) {
            dup2(err[1], 2);
            dup2(out[1], 1);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        close(out[1]);
        err_fd = err[0];
        out_fd = out[0];
        started = std::chrono::steady_clock::now();
    }
    // The exit status, -1 when it did not end in time (then killed).
    int client_exit(int timeout_ms)
    {
        int status = 0;
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (waitpid(client, &status, WNOHANG) == client) {
                client = -1;
                said = drain(err_fd);
                printed = drain(out_fd);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10 * 1000);
        }
        return -1;
    }
    double seconds_since_start() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    static std::string drain(int fd)
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        close(fd);
        return s;
    }

    std::vector<pid_t> helpers;
    pid_t client = -1;
    int err_fd = -1, out_fd = -1;
    std::chrono::steady_clock::time_point started;
    std::string said, printed;
};

// A real base's stream as rinexcast plays it, at most as fast as it is read.
static std::string recording()
{
    std::string dir = "/var/tmp/recording";
    DaemonTest::shell("mkdir -p " + dir + " && cd " + dir + " && gunzip -c " DATA_DIR
                      "/rinex/30400920.05o.gz > base.o && gunzip -c " DATA_DIR
                      "/rinex/30400920.05n.gz > base.n && " RINEXCAST_BINARY
                      " --nav base.n --base base.o --station 3040 --speed 0 > base.rtcm3");
    return dir + "/base.rtcm3";
}

static const std::string fixed_gga =
    nmea_sentence("GPGGA,120000.00,5230.0000,N,01324.0000,E,1,08,1.0,34.5,M,0.0,M,,");

// Byte for byte, chunked or not, with the status line run into a header,
// over IPv6 too; the request as an NTRIP 2 caster expects it.
TEST_F(NtripClientTest, RelaysARecordingByteForByteInEveryForm)
{
    std::string path = recording();
    std::string stream = read_file(path);
    ASSERT_GT(stream.size(), 10000u);
    struct Case {
        const char *answer;
        bool v6;
        const char *connected;
    } cases[] = {
        {"chunked", false, "NTRIP 2, chunked, no TLS"},
        {"plain", false, "NTRIP 2, no TLS"},
        {"runtogether", false, "NTRIP 2, no TLS"},
        {"chunked", true, "NTRIP 2, chunked, no TLS"},
    };
    int port = 13000;
    for (const Case &c : cases) {
        port++;
        std::string record = "/var/tmp/request" + std::to_string(port);
        fake_caster(port, c.answer, "--stream " + path + " --record " + record + (c.v6 ? " --v6" : ""));
        int receiver = make_serial("/dev/ttyS0");
        std::string host = c.v6 ? "::1" : "127.0.0.1";
        start_client(host, port, "MP 1", {"-u", "rover@example.org", "-p", "p@ss:w0rd", "-n", fixed_gga});
        std::string got = read_n(receiver, stream.size(), 8000);
        EXPECT_EQ(client_exit(3000), 8) << said;
        got += read_n(receiver, 1, 100);
        EXPECT_TRUE(got == stream) << c.answer << ": " << got.size() << " of " << stream.size();
        std::string where = (c.v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) + "/MP 1";
        EXPECT_NE(said.find("connected to " + where + ": " + c.connected), std::string::npos) << said;
        EXPECT_NE(said.find("stream from " + where + " ended: "), std::string::npos) << said;
        EXPECT_EQ(said.find("p@ss"), std::string::npos);
        std::string request = read_file(record);
        EXPECT_EQ(request.substr(0, request.find("\r\n\r\n") + 4),
                  "GET /MP%201 HTTP/1.1\r\nHost: " + where.substr(0, where.find('/')) +
                      "\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP rtkfeedd-ntrip/" +
                      RTKFEEDD_VERSION +
                      "\r\nAuthorization: Basic cm92ZXJAZXhhbXBsZS5vcmc6cEBzczp3MHJk\r\nNtrip-GGA: " +
                      fixed_gga + "\r\nConnection: close\r\n\r\n");
    }
}

// Every answer that is not the stream ends the run with its own status and
// one line that names the caster, the mountpoint and the caster's words;
// nothing of it reaches the device. Bad framing mid-stream: what came
// before it, whole.
TEST_F(NtripClientTest, EachAnswerThatIsNotTheStreamHasItsExitAndReachesNothing)
{
    std::string path = recording();
    std::string stream = read_file(path);
    struct Case {
        const char *answer;
        int exit;
        const char *words;
    } cases[] = {
        {"404", 6, "no such mountpoint on the caster: HTTP/1.1 404 Not Found"},
        {"401", 5, "the caster refused the account \"u\": HTTP/1.1 401 Unauthorized"},
        {"401body", 5, "the caster refused the account \"u\": HTTP/1.1 401 Unauthorized"},
        {"table", 6, "no such mountpoint: the caster answered with its source table"},
        {"bigheader", 7, "the caster's header is over 8 KiB"},
        {"badchunk", 7, "bad chunk framing"},
        {"silent", 3, "no answer from the caster in 15 s"},
        {"closed", 3, "Connection refused"},
    };
    int port = 13100;
    for (const Case &c : cases) {
        port++;
        if (std::string(c.answer) != "closed")
            fake_caster(port, c.answer, "--stream " + path);
        int receiver = make_serial("/dev/ttyS0");
        start_client("127.0.0.1", port, "MP", {"-u", "u", "-p", "secret"});
        EXPECT_EQ(client_exit(20000), c.exit) << c.answer << ": " << said;
        EXPECT_NE(said.find(c.words), std::string::npos) << c.answer << ": " << said;
        EXPECT_NE(said.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << said;
        EXPECT_EQ(said.find("secret"), std::string::npos) << said;
        // Bad framing comes after the stream started, which was said.
        int lines = std::string(c.answer) == "badchunk" ? 2 : 1;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), lines) << said;
        std::string got = read_n(receiver, stream.size(), 300);
        if (std::string(c.answer) == "badchunk") {
            EXPECT_GT(got.size(), stream.size() / 2);
            EXPECT_EQ(got, stream.substr(0, got.size()));
        } else {
            EXPECT_EQ(got, "") << c.answer;
        }
        if (std::string(c.answer) == "silent") {
            EXPECT_LT(seconds_since_start(), 17);
        }
    }
    // A device that is not there: exit 1, said in one line with the caster.
    unlink("/dev/ttyS0");
    start_client("127.0.0.1", 13101);
    EXPECT_EQ(client_exit(3000), 1);
    EXPECT_EQ(said, "cannot open /dev/ttyS0 for 127.0.0.1:13101/MP: No such file or directory\n");
}

// RTKLIB's caster: an ICY answer with no blank line, NTRIP 1 requests,
// the source table, an account with an e-mail address and a password
// holding "@" and ":".
TEST_F(NtripClientTest, AgainstStr2strsCasterNtrip1AndItsSourceTable)
{
    if (system("command -v str2str >/dev/null") != 0)
        GTEST_SKIP() << "str2str (Debian package rtklib) is not installed";
    background(std::string(RTCMGEN_BINARY) +
               " --rate 10 | exec str2str -out 'ntripc://rover@example.org:p@ss:w0rd@:13201/"
               "RTCM3:Gen;RTCM 3.2;1005(1);2;GPS;LOCAL;XXX;52.50;13.40;1;0;str2str;none;N;N;9600'"
               " 2>/dev/null");
    for (const char *protocol : {"2", "1"}) {
        write_settings(std::string("MOD_NTRIP_PROTOCOL=") + protocol + "\n");
        int receiver = make_serial("/dev/ttyS0");
        start_client("127.0.0.1", 13201, "RTCM3",
                     {"-u", "rover@example.org", "-p", "p@ss:w0rd", "-n", fixed_gga});
        std::string got = read_n(receiver, 3000, 8000);
        RtcmScanner scan;
        scan.feed(reinterpret_cast<const uint8_t *>(got.data()), got.size());
        EXPECT_GE(scan.frames, 10u) << scan.summary();
        EXPECT_EQ(scan.skipped, 0u) << "bytes of the answer reached the device";
        kill(client, SIGTERM);
        EXPECT_EQ(client_exit(1000), 0);
        EXPECT_NE(said.find("connected to 127.0.0.1:13201/RTCM3: NTRIP 1, no TLS"), std::string::npos)
            << said;
        EXPECT_NE(said.find("stopped by SIGTERM"), std::string::npos) << said;
    }
    start_client("127.0.0.1", 13201, "", {"-u", "rover@example.org", "-p", "p@ss:w0rd", "-i", "1"});
    EXPECT_EQ(client_exit(5000), 0) << said;
    EXPECT_EQ(printed.substr(0, 10), "STR;RTCM3;");
    EXPECT_EQ(printed.substr(printed.size() - 16), "ENDSOURCETABLE\r\n");
    EXPECT_LT(seconds_since_start(), 2) << "the table ends at ENDSOURCETABLE";
}

// TLS in front of the caster: trusted through the CA given, refused for a
// name the certificate does not carry and for a self-signed one, and then
// nothing reaches the caster behind the front.
TEST_F(NtripClientTest, TlsVerifiedOrRefusedNeverInClear)
{
    if (system("command -v socat >/dev/null && command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "socat or openssl is not installed";
    const std::string d = "/var/tmp/tls";
    ASSERT_EQ(shell("mkdir -p " + d + " && cd " + d +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                    " -subj /CN=test-ca 2>/dev/null"
                    " && openssl req -newkey rsa:2048 -nodes -keyout caster.key -out caster.csr"
                    " -subj /CN=caster.test 2>/dev/null"
                    " && printf 'subjectAltName=DNS:caster.test,IP:127.0.0.1\\n' > san"
                    " && openssl x509 -req -in caster.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out caster.pem -days 2 -extfile san 2>/dev/null"
                    " && cat caster.key caster.pem > front.pem"
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem"
                    " -days 2 -subj /CN=caster.test -addext subjectAltName=DNS:caster.test 2>/dev/null"
                    " && cat self.key self.pem > selffront.pem"
                    " && printf '127.0.0.1 caster.test other.test\\n' > hosts"),
              0);
    ASSERT_EQ(mount((d + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    std::string path = recording();
    std::string stream = read_file(path);
    fake_caster(13301, "chunked", "--stream " + path + " --record " + d + "/seen");
    auto front = [&](int port, const char *cert) {
        background("exec socat OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                   d + "/" + cert + ",verify=0 TCP:127.0.0.1:13301");
    };
    front(13443, "front.pem");
    front(13444, "selffront.pem");
    write_settings("MOD_NTRIP_TLS_PORTS=13443,13444\nMOD_NTRIP_CAFILE=" + d + "/ca.pem\n");
    int receiver = make_serial("/dev/ttyS0");

    struct Case {
        const char *host;
        int port, exit;
        const char *words;
    } cases[] = {
        {"other.test", 13443, 4, "certificate is not trusted: hostname mismatch"},
        {"caster.test", 13444, 4, "certificate is not trusted: self-signed certificate"},
        {"caster.test", 13443, 8, "connected to caster.test:13443/MP: NTRIP 2, chunked, TLS 1."},
    };
    for (const Case &c : cases) {
        start_client(c.host, c.port);
        std::string got = read_n(receiver, stream.size(), c.exit == 8 ? 8000 : 300);
        EXPECT_EQ(client_exit(10000), c.exit) << said;
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
        if (c.exit == 4) {
            EXPECT_EQ(got, "");
            EXPECT_FALSE(exists(d + "/seen")) << "a request reached the caster";
        } else {
            EXPECT_TRUE(got == stream) << got.size() << " of " << stream.size();
        }
    }
    write_settings("MOD_NTRIP_TLS_PORTS=13443\nMOD_NTRIP_CAFILE=" + d + "/missing.pem\n");
    start_client("caster.test", 13443);
    EXPECT_EQ(client_exit(5000), 4);
    EXPECT_NE(said.find("cannot read the CA file " + d + "/missing.pem: No such file"), std::string::npos)
        << said;
}

// A receiver that writes GGA, RMC, GSA and GSV once a second: only its
// GGA goes upstream, none before it has a fix, at most one every -g
// seconds; a stop ends the run within a second.
TEST_F(NtripClientTest, OnlyGgaWithAFixUpstreamAtMostOnceAnInterval)
{
    const std::string record = "/var/tmp/upstream";
    fake_caster(13401, "plain", "--hold --record " + record);
    int receiver = make_serial("/dev/ttyS0");
    std::string nofix = nmea_sentence("GNGGA,120000.00,,,,,0,00,99.9,,M,,M,,");
    start_client("127.0.0.1", 13401, "MP", {"-n", nofix, "-g", "5"});
    for (int s = 0; s < 14; s++) {
        std::string fix = s < 3 ? "0" : "4";
        std::string lines =
            nmea_sentence("GNGGA,1200" + std::to_string(10 + s) + ".00," +
                (s < 3 ? std::string(",,,,") : std::string("5230.0000,N,01324.0000,E,")) + fix +
                ",12,0.8,34.5,M,0.0,M,1.0,0001") + "\r\n" +
            nmea_sentence("GNRMC,1200" + std::to_string(10 + s) + ".00,A,5230.0000,N,01324.0000,E,0.0,0.0,010126,,") +
            "\r\n" + nmea_sentence("GNGSA,A,3,01,02,03,04,,,,,,,,,1.5,0.8,1.2") + "\r\n";
        for (int k = 1; k <= 4; k++)
            lines += nmea_sentence("GPGSV,4," + std::to_string(k) + ",13,01,40,083,46,02,17,308,41") + "\r\n";
        ASSERT_TRUE(write(receiver, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()));
        usleep(1000 * 1000);
    }
    auto stop = std::chrono::steady_clock::now();
    kill(client, SIGTERM);
    EXPECT_EQ(client_exit(1000), 0) << said;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count(), 1.0);
    std::string seen = read_file(record);
    std::string request = seen.substr(0, seen.find("\r\n\r\n") + 4);
    EXPECT_EQ(request.find("Ntrip-GGA"), std::string::npos) << "a sentence without a fix went upstream";
    std::vector<long> times;
    size_t at = request.size();
    while (at < seen.size()) {
        size_t lf = seen.find('\n', at);
        std::string line = seen.substr(at, lf - at);
        at = lf + 1;
        size_t blank = line.find(' ');
        times.push_back(atol(line.c_str()));
        std::string sentence = line.substr(blank + 1);
        EXPECT_EQ(sentence.substr(0, 7), "$GNGGA,") << line;
        EXPECT_NE(sentence.find("5230.0000,N"), std::string::npos) << line;
    }
    ASSERT_GE(times.size(), 2u) << seen;
    EXPECT_LE(times.size(), 3u) << seen;
    for (size_t i = 1; i < times.size(); i++)
        EXPECT_GE(times[i] - times[i - 1], 4900) << seen;
}

// The daemon with its own client and a wrong password: --status says what
// the caster said, without the password.
TEST_F(NtripClientTest, TheDaemonShowsARefusedAccountInItsStatus)
{
    fake_caster(13501, "401");
    unlink("/opt/casterLink/bin/casterlink");
    ASSERT_EQ(symlink(NTRIP_CLIENT_BINARY, "/opt/casterLink/bin/casterlink"), 0);
    write_settings("MOD_NTRIP_IPADDR=127.0.0.1\nMOD_NTRIP_PORT=13501\nMOD_NTRIP_MOUNTPOINT=MP\n"
                   "MOD_NTRIP_USERNAME=rover\nMOD_NTRIP_PASSWORD=wrong\nMOD_NTRIP_TARGET=0\n");
    make_serial("/dev/ttyS0");
    start_daemon();
    auto r = report_when("client.said", [](const std::string &v) {
        return v.find("refused the account") != std::string::npos;
    });
    EXPECT_EQ(r["client.said"], "127.0.0.1:13501/MP: the caster refused the account \"rover\": "
                                "HTTP/1.1 401 Unauthorized");
    std::string status;
    shell(std::string(RTKFEEDD_BINARY) + " --status", &status);
    EXPECT_NE(status.find(" ago: 127.0.0.1:13501/MP: the caster refused the account \"rover\": "
                          "HTTP/1.1 401 Unauthorized\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("client said "), std::string::npos) << status;
    EXPECT_NE(status.find("exited 5"), std::string::npos) << status;
    EXPECT_EQ(status.find("wrong"), std::string::npos);
    EXPECT_EQ(stop_daemon(), 0);
}
