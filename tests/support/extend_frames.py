"""The receiver's per-frame stamps, as the program logs them with TANDEMDESK_LOG=info,<FRAMES_TARGET>=debug
(CLOCK_MONOTONIC microseconds): each decoded picture tied to the unit it came from, and each rendered frame
to the picture it showed."""
import bisect
import re

FRAMES_TARGET = "tandemdesk_app::extend::frames"
FIELD = re.compile(r"(\w+)=(-?\d+)")


def frame_records(box, message):
    out = []
    for line in box.log_lines(rf"{re.escape(FRAMES_TARGET)}: {message} "):
        out.append({k: int(v) for k, v in FIELD.findall(line.split(message, 1)[1])})
    return out


def own_units(every, window=60):
    """Sets each "frame decoded" record's "own": (frame_seq, last_piece_us, handed_us) of the unit its picture
    is from, or None.

    Each picture's record carries the oldest unit still waiting for a picture. A picture the decoder's
    hand-off let go unconverted leaves its unit waiting for good, so from then on the record's unit is
    that many too old: "pending" (units still waiting after it) is that many at its least. The unit a
    picture is from is the one that many records on."""
    for j, r in enumerate(every):
        stale = min(e["pending"] for e in every[j:j + window])
        own = every[j + stale] if j + stale < len(every) else None
        r["own"] = (own["frame_seq"], own["last_piece_us"], own["handed_us"]) if own else None
    return every


def match_rendered(decoded, rendered, slack_us=2000):
    """(decoded, rendered) pairs: each rendered frame with the newest decoded picture published by then."""
    by_pub = sorted(decoded, key=lambda r: r["published_us"])
    pubs = [r["published_us"] for r in by_pub]
    rows = []
    for r in rendered:
        i = bisect.bisect_right(pubs, r["published_us"]) - 1
        if i < 0:
            continue
        d = by_pub[i]
        if r["published_us"] - d["published_us"] > slack_us:
            continue
        rows.append((d, r))
    return rows
