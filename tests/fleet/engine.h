/* SPDX-License-Identifier: MIT */
/*
 * engine.h - what the fleet tests need around the real Prometheus programs:
 * threads with chosen names, running a program and its exit code, servers
 * on free loopback ports (started here, stopped by their id), a bounded
 * HTTP GET and its query's encoding, instant queries and their answers,
 * and a reader for the text exposition format.
 *
 * Every test runs inside tests/sandbox/zk-sandbox: the servers' files go to
 * the sandbox's private /tmp, and they listen on 127.0.0.1 only.
 */
#ifndef ZK_TEST_FLEET_ENGINE_H
#define ZK_TEST_FLEET_ENGINE_H

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "task_room.h"

extern char **environ;

namespace zkfleet {

using namespace std::chrono_literals;

inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline std::string make_tmp_dir(const char *what)
{
	std::string tmpl = std::string("/tmp/fleet-") + what + "-XXXXXX";
	char *p = mkdtemp(tmpl.data());
	return p ? std::string(p) : std::string();
}

/* The metrics files of @dir, sorted: visible names ending in ".prom". A
 * write under way has a hidden temporary file beside them, which is not one. */
/* node_exporter with only the textfile collector, reading @dir, on a free
 * loopback port ({PORT} is filled in by server::start). */
inline std::vector<std::string> node_exporter_args(const std::string &dir)
{
	return {"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
		"--collector.textfile", "--collector.textfile.directory=" + dir,
		"--web.listen-address=127.0.0.1:{PORT}"};
}

/* Prometheus reading @config, its data under @base, on a free loopback port;
 * @extra are more arguments. */
inline std::vector<std::string> prometheus_args(const std::string &config, const std::string &base,
						 std::vector<std::string> extra = {})
{
	std::vector<std::string> av = {"/usr/bin/prometheus", "--config.file=" + config,
				       "--storage.tsdb.path=" + base + "/data",
				       "--web.listen-address=127.0.0.1:{PORT}"};
	av.insert(av.end(), extra.begin(), extra.end());
	return av;
}

/* The global section of the tests' Prometheus configurations: a scrape and
 * a rule evaluation every second. */
inline constexpr const char *kEverySecond = "global:\n"
					    "  scrape_interval: 1s\n"
					    "  scrape_timeout: 1s\n"
					    "  evaluation_interval: 1s\n";

inline std::vector<std::string> metrics_files(const std::string &dir)
{
	std::vector<std::string> out;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n[0] != '.' && n.size() > 5 && n.compare(n.size() - 5, 5, ".prom") == 0)
				out.push_back(n);
		}
		closedir(d);
	}
	std::sort(out.begin(), out.end());
	return out;
}

/* ---- threads with chosen names ------------------------------------------ */

/* Threads that sleep (or spin) under the names given, until destroyed. */
class named_threads {
public:
	named_threads() = default;
	named_threads(const named_threads &) = delete;
	named_threads &operator=(const named_threads &) = delete;
	~named_threads()
	{
		stop_ = true;
		stop_.notify_all();
		for (pthread_t t : threads_)
			pthread_join(t, nullptr);
		for (item *it : items_)
			delete it;
	}

	/* Starts one thread named @name; its id once it runs, or -1. */
	int add(const std::string &name, bool spin = false)
	{
		auto *it = new item{this, name, spin, {0}};
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setstacksize(&attr, 64 * 1024);
		pthread_t t;
		int rc = zktest::create_thread(&t, &attr, run, it);
		pthread_attr_destroy(&attr);
		if (rc != 0) {
			delete it;
			return -1;
		}
		threads_.push_back(t);
		items_.push_back(it);
		while (it->tid.load() == 0)
			it->tid.wait(0);
		return it->tid.load();
	}

	size_t size() const { return threads_.size(); }

private:
	struct item {
		named_threads *owner;
		std::string name;
		bool spin;
		std::atomic<int> tid;
	};
	static void *run(void *arg)
	{
		auto *it = static_cast<item *>(arg);
		prctl(PR_SET_NAME, it->name.c_str());
		it->tid = static_cast<int>(gettid());
		it->tid.notify_one();
		/* An idle thread sleeps until the end: ten thousand of them waking
		 * every few milliseconds would keep two processors busy. */
		while (!it->owner->stop_.load(std::memory_order_relaxed))
			if (!it->spin)
				it->owner->stop_.wait(false);
		return nullptr;
	}
	std::atomic<bool> stop_{false};
	std::vector<pthread_t> threads_;
	std::vector<item *> items_;
};

/* ---- programs ------------------------------------------------------------ */

/* Starts @argv with standard input from @in (or /dev/null) and standard
 * output and error into @log; the process id, or -1 with errno set. A
 * machine short of tasks just now gets a while to make room. */
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &log,
		   const std::string &in = "/dev/null")
{
	std::vector<char *> av;
	for (const std::string &a : argv)
		av.push_back(const_cast<char *>(a.c_str()));
	av.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	pid_t pid;
	int rc = zktest::retry_eagain(
		[&] { return posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ); });
	posix_spawn_file_actions_destroy(&fa);
	errno = rc;
	return rc == 0 ? pid : -1;
}

/* Waits for @pid at most @limit; its exit status, or -1 (it was killed
 * when it took longer). */
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	int st = 0;
	for (;;) {
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		if (r < 0 || std::chrono::steady_clock::now() >= end)
			break;
		std::this_thread::sleep_for(10ms);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &st, 0);
	return -1;
}

struct run_result {
	int rc;
	std::string out;
};

/* Runs @argv to its end (at most @limit), its output and exit status. */
inline run_result run(const std::vector<std::string> &argv, const std::string &in = "/dev/null",
		      std::chrono::milliseconds limit = 60s)
{
	static int seq = 0;
	std::string log = "/tmp/fleet-run-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
	pid_t pid = spawn(argv, log, in);
	if (pid < 0)
		return {-1, "cannot start " + argv[0] + ": " + std::strerror(errno)};
	int rc = wait_exit(pid, limit);
	std::string out = slurp(log);
	unlink(log.c_str());
	return {rc, out};
}

/* ---- servers on loopback -------------------------------------------------- */

/* A loopback port that was free a moment ago. */
inline int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	int port = -1;
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
		port = ntohs(a.sin_port);
	close(fd);
	return port;
}

struct http_reply {
	int status = 0; /* 0: no answer */
	std::string body;
};

/* GET http://127.0.0.1:@port@path, every step bounded by a few seconds. */
inline http_reply http_get(int port, const std::string &path)
{
	http_reply r;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return r;
	timeval tv{5, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
	std::string all;
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
	    send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
		char buf[65536];
		ssize_t n;
		while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
			all.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	size_t sp = all.find(' ');
	size_t hdr_end = all.find("\r\n\r\n");
	if (sp == std::string::npos || hdr_end == std::string::npos)
		return r;
	r.status = std::atoi(all.c_str() + sp + 1);
	r.body = all.substr(hdr_end + 4);
	return r;
}

/* @s as one component of a URL's query. */
inline std::string url_encode(const std::string &s)
{
	std::string out;
	for (unsigned char c : s) {
		if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
			out += static_cast<char>(c);
		} else {
			char buf[4];
			std::snprintf(buf, sizeof buf, "%%%02X", c);
			out += buf;
		}
	}
	return out;
}

/* A server program started on a free loopback port, ended by its id. */
class server {
public:
	server() = default;
	server(const server &) = delete;
	server &operator=(const server &) = delete;
	~server() { stop(); }

	/* Starts @argv, in which "{PORT}" stands for the port, and waits (at
	 * most 30 s) until GET @ready answers 200. A port taken meanwhile by
	 * someone else makes the program exit: then another port is tried. */
	bool start(std::vector<std::string> argv, const std::string &ready, const std::string &log)
	{
		for (int attempt = 0; attempt < 3; attempt++) {
			port_ = free_port();
			std::vector<std::string> av = argv;
			for (std::string &a : av) {
				size_t at = a.find("{PORT}");
				if (at != std::string::npos)
					a.replace(at, 6, std::to_string(port_));
			}
			log_ = log;
			pid_ = spawn(av, log);
			if (pid_ < 0)
				return false;
			auto end = std::chrono::steady_clock::now() + 30s;
			while (std::chrono::steady_clock::now() < end) {
				if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
					pid_ = -1;
					break;
				}
				if (http_get(port_, ready).status == 200)
					return true;
				std::this_thread::sleep_for(50ms);
			}
			stop();
		}
		return false;
	}

	void stop()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		if (wait_exit(pid_, 10s) < 0) {
			/* wait_exit has killed and reaped it */
		}
		pid_ = -1;
	}

	int port() const { return port_; }
	pid_t pid() const { return pid_; }
	std::string log() const { return slurp(log_); }

private:
	pid_t pid_ = -1;
	int port_ = -1;
	std::string log_;
};

/* ---- the query API (Prometheus and VictoriaMetrics answer alike) -------- */

/* The body of an instant query's answer, empty when it did not succeed. */
inline std::string query(int port, const std::string &promql)
{
	auto r = http_get(port, "/api/v1/query?query=" + url_encode(promql));
	return r.status == 200 && r.body.find("\"status\":\"success\"") != std::string::npos
		       ? r.body
		       : std::string();
}

inline bool has_data(const std::string &body)
{
	return !body.empty() && body.find("\"result\":[]") == std::string::npos;
}

/* The first value of an answer, or NaN. */
inline double first_value(const std::string &body)
{
	size_t at = body.find("\"value\":[");
	if (at == std::string::npos)
		return std::nan("");
	at = body.find(",\"", at);
	return at == std::string::npos ? std::nan("") : std::strtod(body.c_str() + at + 2, nullptr);
}

/* Polls @promql (at most @limit) until its answer satisfies @done. */
template <class Pred>
inline std::string wait_for(int port, const std::string &promql, std::chrono::seconds limit, Pred done)
{
	auto end = std::chrono::steady_clock::now() + limit;
	std::string body;
	while (std::chrono::steady_clock::now() < end) {
		body = query(port, promql);
		if (done(body))
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	return body;
}

/* ---- the text exposition format ------------------------------------------ */

/* The key of a sample: `name{a="1",b="x"}`, labels in name order, values
 * unescaped. */
inline std::string key(const std::string &name, const std::map<std::string, std::string> &labels)
{
	std::string k = name + "{";
	bool first = true;
	for (const auto &kv : labels) {
		k += (first ? "" : ",") + kv.first + "=\"" + kv.second + "\"";
		first = false;
	}
	return k + "}";
}

/* Every sample of an exposition text, keyed by its name and its labels in
 * name order: `name{a="1",b="x"}`. Label values are kept unescaped. */
inline std::map<std::string, double> samples(const std::string &text, const std::string &prefix)
{
	std::map<std::string, double> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#' || line.compare(0, prefix.size(), prefix) != 0)
			continue;
		size_t i = 0;
		while (i < line.size() && line[i] != '{' && line[i] != ' ')
			i++;
		std::string name = line.substr(0, i);
		std::map<std::string, std::string> labels;
		if (i < line.size() && line[i] == '{') {
			i++;
			while (i < line.size() && line[i] != '}') {
				size_t eq = line.find('=', i);
				std::string key = line.substr(i, eq - i);
				i = eq + 2; /* past =" */
				std::string val;
				while (i < line.size() && line[i] != '"') {
					if (line[i] == '\\' && i + 1 < line.size()) {
						i++;
						val += line[i] == 'n' ? '\n' : line[i];
					} else {
						val += line[i];
					}
					i++;
				}
				i++; /* past the quote */
				if (i < line.size() && line[i] == ',')
					i++;
				labels[key] = val;
			}
			i++; /* past } */
		}
		out[key(name, labels)] = std::strtod(line.c_str() + i, nullptr);
	}
	return out;
}

} // namespace zkfleet

#endif /* ZK_TEST_FLEET_ENGINE_H */
