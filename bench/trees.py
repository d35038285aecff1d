"""Source trees the benchmarks share: `trees.py mixed ROOT` writes ~1 GiB of mixed files (a few large, many
medium, a spread of small ones), `trees.py small ROOT` 30,000 small files in 300 folders, `trees.py many ROOT
COUNT [MAX_BYTES]` COUNT files of 0 to MAX_BYTES (4096) bytes in 100 folders. Random content."""
import os
import sys


def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 1 << 22)
            f.write(os.urandom(chunk))
            left -= chunk


def mixed(root):
    for i in range(3):
        write(f"{root}/video/clip {i}.mkv", 200 << 20)
    for i in range(300):
        write(f"{root}/photos/{i // 50:02d}/IMG_{i:04d}.jpg", 1 << 20)
    for i in range(4000):
        write(f"{root}/docs/{i // 400:02d}/note {i}.txt", 12 * 1024 + i)


def small(root):
    for i in range(30000):
        write(os.path.join(root, f"folder {i % 300:03d}", f"file {i:05d}.dat"), 100 + i % 900)


def many(root, count, max_bytes="4096"):
    count, max_bytes = int(count), int(max_bytes)
    for folder in range(100):
        os.makedirs(f"{root}/dir{folder:03d}", exist_ok=True)
    # One buffer of random bytes, sliced: a million files would otherwise spend minutes in os.urandom.
    noise = os.urandom(max_bytes + 4096)
    for i in range(count):
        size = (i * 7919) % (max_bytes + 1)
        with open(f"{root}/dir{i % 100:03d}/file{i:07d}.dat", "wb") as f:
            f.write(noise[i % 4096:i % 4096 + size])


if __name__ == "__main__":
    {"mixed": mixed, "small": small, "many": many}[sys.argv[1]](*sys.argv[2:])
