"""The python3 yardstick of the manifest benchmark: fetch the gzip-compressed manifest over HTTP, inflate
it with zlib, split it into lines and fields, and index the entries by name in a dict. Prints the
number of entries."""
import sys
import urllib.request
import zlib

data = urllib.request.urlopen(sys.argv[1]).read()
text = zlib.decompress(data, 47)
entries = {}
for line in text.split(b"\n"):
    fields = line.split(None, 2)
    if len(fields) == 3 and not fields[0].startswith(b"#"):
        entries[fields[2]] = (fields[0], int(fields[1]))
print(len(entries))
