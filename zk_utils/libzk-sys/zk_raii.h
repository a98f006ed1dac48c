/* SPDX-License-Identifier: MIT */
/*
 * zk_raii.h - owners for the descriptors, streams and heap blocks that the
 * library takes. Each resource has exactly one owner; take() hands it on
 * (the owner forgets it), and the destructor releases whatever is still held.
 * All of them are move-only.
 */
#ifndef ZK_RAII_H
#define ZK_RAII_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace zk {

/* A file descriptor; -1 when empty. Closing keeps errno, so an error path can
 * still report the failure that led there. */
class unique_fd {
public:
	unique_fd() noexcept = default;
	explicit unique_fd(int fd) noexcept : fd_(fd) {}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	unique_fd(unique_fd &&o) noexcept : fd_(o.take()) {}
	unique_fd &operator=(unique_fd &&o) noexcept
	{
		if (this != &o)
			reset(o.take());
		return *this;
	}
	~unique_fd() { reset(); }

	int get() const noexcept { return fd_; }
	explicit operator bool() const noexcept { return fd_ >= 0; }
	int take() noexcept
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1) noexcept
	{
		if (fd_ >= 0) {
			int saved = errno;
			::close(fd_);
			errno = saved;
		}
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

/* A stdio stream. */
class unique_file {
public:
	unique_file() noexcept = default;
	explicit unique_file(std::FILE *fp) noexcept : fp_(fp) {}
	unique_file(const unique_file &) = delete;
	unique_file &operator=(const unique_file &) = delete;
	unique_file(unique_file &&o) noexcept : fp_(o.take()) {}
	unique_file &operator=(unique_file &&o) noexcept
	{
		if (this != &o)
			reset(o.take());
		return *this;
	}
	~unique_file() { reset(); }

	std::FILE *get() const noexcept { return fp_; }
	explicit operator bool() const noexcept { return fp_ != nullptr; }
	std::FILE *take() noexcept
	{
		std::FILE *fp = fp_;
		fp_ = nullptr;
		return fp;
	}
	void reset(std::FILE *fp = nullptr) noexcept
	{
		if (fp_) {
			int saved = errno;
			std::fclose(fp_);
			errno = saved;
		}
		fp_ = fp;
	}

private:
	std::FILE *fp_ = nullptr;
};

/* A block from malloc()/calloc(), released with free(). */
template <typename T> class heap_ptr {
public:
	heap_ptr() noexcept = default;
	explicit heap_ptr(T *p) noexcept : p_(p) {}
	heap_ptr(const heap_ptr &) = delete;
	heap_ptr &operator=(const heap_ptr &) = delete;
	heap_ptr(heap_ptr &&o) noexcept : p_(o.take()) {}
	heap_ptr &operator=(heap_ptr &&o) noexcept
	{
		if (this != &o)
			reset(o.take());
		return *this;
	}
	~heap_ptr() { reset(); }

	T *get() const noexcept { return p_; }
	T *operator->() const noexcept { return p_; }
	explicit operator bool() const noexcept { return p_ != nullptr; }
	T *take() noexcept
	{
		T *p = p_;
		p_ = nullptr;
		return p;
	}
	void reset(T *p = nullptr) noexcept
	{
		std::free(p_);
		p_ = p;
	}

private:
	T *p_ = nullptr;
};

/* Zeroed heap array of @n elements of T, or an empty owner. */
template <typename T> heap_ptr<T> heap_zalloc(std::size_t n = 1) noexcept
{
	return heap_ptr<T>(static_cast<T *>(std::calloc(n, sizeof(T))));
}

/* open(2) that always sets O_CLOEXEC and retries on EINTR. */
inline unique_fd open_fd(const char *path, int flags, mode_t mode = 0) noexcept
{
	int fd;
	do
		fd = ::open(path, flags | O_CLOEXEC, mode);
	while (fd < 0 && errno == EINTR);
	return unique_fd(fd);
}

/* fopen(3) with close-on-exec ("e") added to @mode's letters. */
inline unique_file open_file(const char *path, const char *mode) noexcept
{
	char m[8];
	std::snprintf(m, sizeof m, "%se", mode);
	return unique_file(std::fopen(path, m));
}

} // namespace zk

#endif /* ZK_RAII_H */
