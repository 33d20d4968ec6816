# Writes an image as a region seed: the region size (in sectors, beyond 8),
# the options byte and the image's non-zero 512-byte pieces.
#   region_pieces.py IMAGE SEED OPTIONS
import struct, sys
image, seed, options = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(image, "rb").read()
sector = 4096 if options & 2 else 512
with open(seed, "wb") as f:
    f.write(struct.pack("<HB", len(data) // sector - 8, options))
    for i in range(0, len(data), 512):
        piece = data[i:i + 512]
        if any(piece):
            f.write(struct.pack("<H", i // 512) + piece)
