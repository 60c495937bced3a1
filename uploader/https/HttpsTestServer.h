/*
 * Gives tests a real TLS peer in a child process. MakeCertificate writes a key and certificate
 * into a folder, and Server::Start then writes the script there, spawns it and learns its port
 * through a pipe. The configured answers travel as command-line arguments, so they are fixed for
 * the life of the process. Requests come back through a log file that the script appends to and
 * Requests() parses. The certificate has to exist in the same folder before Start is called.
 */
#pragma once

// A loopback HTTPS server for tests: Python's http.server behind ssl with a certificate made by openssl
// for the test. It logs every request it receives and answers from a small table.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawnp needs the environment passed
// explicitly.
extern char** environ;

namespace HttpsTest
{

// Runs a program from an argv array and waits for it; its exit status or -1.
inline int RunProgram(const std::vector<std::string>& arguments)
{
    // The pointers refer to the strings in 'arguments', which outlive the spawn call. The cast
    // only suits the signature, as posix_spawnp does not change the strings.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
    {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
    {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate and its key for one subject alternative name ("IP:127.0.0.1").
inline bool MakeCertificate(const std::string& folder, const std::string& name, const std::string& altName)
{
    // The key is left unencrypted by -nodes, so the server can load it without a passphrase. The
    // two output names are the ones Server::Start derives from the same folder and name.
    return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", folder + "/" + name + ".key", "-out",
                       folder + "/" + name + ".pem", "-days", "2", "-subj", "/CN=kestrix test", "-addext",
                       "subjectAltName=" + altName}) == 0;
}

// Each request becomes one line of seven tab-separated fields, with '-' for an absent header and
// the body in hex so that its tabs and newlines cannot break the line. The log is closed before
// the reply is sent, so a client that has its answer can already find its request there. Port 0
// lets the system choose; the number is printed once the socket listens, and flushed because
// output to a pipe is buffered.
const char* const kServerScript = R"PY(
import http.server, ssl, sys
cert, key, log_path, session_status, session_body, message_status, capture_status = sys.argv[1:8]

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(length)
        fields = [self.command, self.path, self.headers.get('Content-Type', '-'),
                  self.headers.get('Content-Length', '-'), self.headers.get('Pragma', '-'),
                  self.headers.get('User-Agent', '-'), body.hex()]
        with open(log_path, 'a') as log:
            log.write('\t'.join(fields) + '\n')
        if '/event?' in self.path:
            status, reply = int(session_status), session_body
        elif '/messages/' in self.path:
            status, reply = int(message_status), ''
        else:
            status, reply = int(capture_status), ''
        data = reply.encode()
        self.send_response(status)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// One logged request, its fields in the order of the script's log line. A header that was not sent
// reads "-", while the body is decoded back to raw bytes.
struct Request
{
    std::string method;
    std::string path;
    std::string contentType;
    std::string contentLength;
    std::string pragma;
    std::string userAgent;
    std::string body;
};

// The defaults describe a run in which each step succeeds; a test changes only the answer it is
// about.
struct Answers
{
    int sessionStatus = 200;
    std::string sessionBody = "sessionid=42";
    int messageStatus = 200;
    int captureStatus = 200;
};

class Server
{
public:
    // Serves with the certificate <folder>/<certificate>.pem.
    bool Start(const std::string& folder, const std::string& certificate, const Answers& answers)
    {
        m_log = folder + "/requests.log";
        // The script appends, so an old log would show requests of an earlier run.
        std::remove(m_log.c_str());
        const std::string script = folder + "/server.py";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before Python opens it.
        std::ofstream(script) << kServerScript;
        const std::vector<std::string> arguments = {"python3",
                                                    script,
                                                    folder + "/" + certificate + ".pem",
                                                    folder + "/" + certificate + ".key",
                                                    m_log,
                                                    std::to_string(answers.sessionStatus),
                                                    answers.sessionBody,
                                                    std::to_string(answers.messageStatus),
                                                    std::to_string(answers.captureStatus)};
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
        {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
        {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe, which is how the port number gets back.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int started = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end has to go, or the read loop below would never see end
        // of file if the child died early.
        close(out[1]);
        if (started != 0)
        {
            close(out[0]);
            // The pid is unspecified after a failed spawn, and the destructor relies on -1 meaning
            // no child.
            m_pid = -1;
            return false;
        }
        char line[32] = {};
        size_t length = 0;
        // Blocks until the script prints its port, so a successful Start means the server is
        // already listening. If the child exits first, the read ends, the text stays empty, and
        // the port becomes 0, which is reported as failure.
        while (length + 1 < sizeof(line) && read(out[0], line + length, 1) == 1 && line[length] != '\n')
        {
            ++length;
        }
        close(out[0]);
        m_port = std::atoi(line);
        return m_port > 0;
    }

    ~Server()
    {
        // The check matters beyond tidiness: kill with pid -1 would signal every process the user
        // may signal. Waiting afterwards keeps the child from staying a zombie.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

    std::vector<Request> Requests() const
    {
        std::vector<Request> requests;
        std::ifstream log(m_log);
        std::string line;
        while (std::getline(log, line))
        {
            std::vector<std::string> fields;
            std::stringstream stream(line);
            std::string field;
            while (std::getline(stream, field, '\t'))
            {
                fields.push_back(field);
            }
            // getline yields no field after a final tab, so a request with an empty body gives six
            // fields; this restores the seventh as an empty string.
            fields.resize(7);
            Request request{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], {}};
            // Two hex digits make one byte: "4142" becomes "AB".
            for (size_t i = 0; i + 1 < fields[6].size(); i += 2)
            {
                request.body += static_cast<char>(std::stoi(fields[6].substr(i, 2), nullptr, 16));
            }
            requests.push_back(request);
        }
        return requests;
    }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_log;
};

} // namespace HttpsTest
