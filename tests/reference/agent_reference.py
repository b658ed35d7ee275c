"""The agent's check written plainly in Python: which entries of a requests
folder are pending requests, and which of them are new against the names a
previous check saw. The benchmark's baseline for the compiled check.
"""
import json
import os
import uuid


def is_pending_request(folder, name):
    """A UUID-named entry is pending unless its request.json is a JSON object whose
    "status" is a string other than "pending" (json reads UTF-8, UTF-16 and UTF-32
    alike and refuses anything after the document)."""
    try:
        uuid.UUID(name)
    except ValueError:
        return False
    try:
        with open(os.path.join(folder, name, "request.json"), "rb") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return True
    status = document.get("status") if isinstance(document, dict) else None
    return not isinstance(status, str) or status == "pending"


def pending_request_names(folder):
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [name for name in names if is_pending_request(folder, name)]


def check_requests(folder, seen):
    """(the names now pending, the new ones among them, each once, in listing order)."""
    names = pending_request_names(folder)
    fresh = [name for name in dict.fromkeys(names) if name not in seen]
    return set(names), fresh
