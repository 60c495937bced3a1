#pragma once

// Tests only: reads a minidump file with a small Python program of its own, written from the file
// format and not from the writer, and returns what it found as key=value pairs. A file that breaks the
// format gives the key "error".

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace MinidumpTest
{

inline const char* ReaderScript()
{
    return R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
marker = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else None
out = {}
def fail(msg):
    out['error'] = msg
    for k, v in out.items(): print('%s=%s' % (k, v))
    sys.exit(0)
def check(rva, size, what):
    if rva + size > len(data): fail('%s outside the file' % what)
check(0, 32, 'header')
sig, ver, n, dirrva, cks, ts, flags = struct.unpack_from('<IIIIIIQ', data, 0)
out['signature'] = '%08x' % sig
out['version'] = '%x' % (ver & 0xffff)
out['flags'] = flags
check(dirrva, 12 * n, 'directory')
streams = {}
for i in range(n):
    t, size, rva = struct.unpack_from('<III', data, dirrva + 12 * i)
    check(rva, size, 'stream %d' % t)
    if t in streams: fail('stream %d twice' % t)
    streams[t] = (size, rva)
out['streams'] = ','.join(str(t) for t in sorted(streams))
def string(rva):
    check(rva, 4, 'string')
    length, = struct.unpack_from('<I', data, rva)
    check(rva + 4, length + 2, 'string')
    if data[rva + 4 + length:rva + 6 + length] != b'\0\0': fail('string without terminator')
    return data[rva + 4:rva + 4 + length].decode('utf-16-le')
names = ['rax', 'rcx', 'rdx', 'rbx', 'rsp', 'rbp', 'rsi', 'rdi', 'r8', 'r9', 'r10', 'r11', 'r12', 'r13',
         'r14', 'r15', 'rip']
def context(size, rva, prefix):
    if size != 1232: fail('context of %d bytes' % size)
    check(rva, size, 'context')
    out[prefix + 'flags'] = '%x' % struct.unpack_from('<I', data, rva + 0x30)[0]
    out[prefix + 'cs'] = '%x' % struct.unpack_from('<H', data, rva + 0x38)[0]
    for name, value in zip(names, struct.unpack_from('<17Q', data, rva + 0x78)):
        out[prefix + name] = '%x' % value
ranges = []
if 5 in streams:
    size, rva = streams[5]
    count, = struct.unpack_from('<I', data, rva)
    if size != 4 + 16 * count: fail('memory list size')
    for i in range(count):
        start, dsize, drva = struct.unpack_from('<QII', data, rva + 4 + 16 * i)
        check(drva, dsize, 'memory range')
        ranges.append((start, dsize, drva))
    out['memory.count'] = count
if 6 in streams:
    size, rva = streams[6]
    if size != 168: fail('exception stream size')
    tid, _, code, eflags, record, address, count, _ = struct.unpack_from('<IIIIQQII', data, rva)
    params = struct.unpack_from('<15Q', data, rva + 40)
    csize, crva = struct.unpack_from('<II', data, rva + 160)
    out['exception.thread'] = tid
    out['exception.code'] = '%08x' % code
    out['exception.address'] = '%x' % address
    out['exception.parameters'] = ','.join('%x' % p for p in params[:count])
    context(csize, crva, 'exception.context.')
if 3 in streams:
    size, rva = streams[3]
    count, = struct.unpack_from('<I', data, rva)
    if size != 4 + 48 * count: fail('thread list size')
    out['thread.count'] = count
    for i in range(count):
        tid, _, _, _, teb, sstart, ssize, srva, csize, crva = struct.unpack_from('<IIIIQQIIII', data,
                                                                                 rva + 4 + 48 * i)
        check(srva, ssize, 'stack')
        p = 'thread%d.' % i
        out[p + 'id'] = tid
        out[p + 'stack.size'] = ssize
        out[p + 'stack.listed'] = int(any(r == (sstart, ssize, srva) for r in ranges))
        context(csize, crva, p + 'context.')
        rsp = int(out[p + 'context.rsp'], 16)
        out[p + 'stack.holds_rsp'] = int(sstart <= rsp < sstart + ssize)
        if marker is not None:
            out[p + 'stack.has_marker'] = int(marker in data[srva:srva + ssize])
if 4 in streams:
    size, rva = streams[4]
    count, = struct.unpack_from('<I', data, rva)
    if size != 4 + 108 * count: fail('module list size')
    modules = []
    for i in range(count):
        base, msize, _, _, namerva = struct.unpack_from('<QIIII', data, rva + 4 + 108 * i)
        modules.append((base, msize, string(namerva)))
    out['module.count'] = count
    out['module.names'] = '|'.join(m[2] for m in modules)
    for key in ['exception.context.rip', 'thread0.context.rip']:
        if key in out:
            rip = int(out[key], 16)
            out[key + '.module'] = next((m[2] for m in modules if m[0] <= rip < m[0] + m[1]), '')
if 7 in streams:
    size, rva = streams[7]
    if size != 56: fail('system information size')
    arch, level, rev, nproc, ptype, major, minor, build, platform, csd = struct.unpack_from('<HHHBBIIIII',
                                                                                           data, rva)
    out['system.arch'] = arch
    out['system.processors'] = nproc
    out['system.platform'] = '%x' % platform
    out['system.version'] = '%d.%d.%d' % (major, minor, build)
    out['system.csd'] = string(csd)
if 15 in streams:
    size, rva = streams[15]
    info_size, flags1, pid = struct.unpack_from('<III', data, rva)
    if size != 24 or info_size != 24: fail('misc information size')
    out['misc.flags'] = flags1
    out['misc.pid'] = pid
if 9 in streams:
    size, rva = streams[9]
    count, base = struct.unpack_from('<QQ', data, rva)
    if size != 16 + 16 * count: fail('memory64 list size')
    total = 0
    found = 0
    for i in range(count):
        start, dsize = struct.unpack_from('<QQ', data, rva + 16 + 16 * i)
        if marker is not None and marker in data[base + total:base + total + dsize]: found = 1
        total += dsize
    check(base, total, 'memory64 data')
    out['memory64.count'] = count
    if marker is not None: out['memory64.has_marker'] = found
for k, v in out.items(): print('%s=%s' % (k, v))
)PY";
}

// Runs the reader on path (optionally searching the stack for the bytes of markerHex).
inline std::map<std::string, std::string> ReadDump(const std::string& path, const std::string& markerHex = "")
{
    std::map<std::string, std::string> result;
    char scriptPath[] = "/tmp/minidump-reader-XXXXXX";
    const int fd = mkstemp(scriptPath);
    if (fd < 0)
    {
        result["error"] = "no script file";
        return result;
    }
    const std::string script = ReaderScript();
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    if (written)
    {
        const std::string command = "python3 " + std::string(scriptPath) + " '" + path + "' " + markerHex;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            char line[8192];
            while (std::fgets(line, sizeof(line), pipe) != nullptr)
            {
                std::string text(line);
                while (!text.empty() && text.back() == '\n')
                {
                    text.pop_back();
                }
                const size_t equals = text.find('=');
                if (equals != std::string::npos)
                {
                    result[text.substr(0, equals)] = text.substr(equals + 1);
                }
            }
            pclose(pipe);
        }
    }
    unlink(scriptPath);
    if (result.empty())
    {
        result["error"] = "the reader gave nothing";
    }
    return result;
}

} // namespace MinidumpTest
