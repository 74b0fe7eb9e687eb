"""Moments as the history's store and every tool write them: UTC, to the
second ("2026-12-01T18:00:00Z"), so that their text sorts as they do."""

import datetime

FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def utc_text(moment: datetime.datetime) -> str:
    """An aware moment in the store's form."""
    return moment.astimezone(datetime.timezone.utc).strftime(FORMAT)


def utc_now() -> str:
    return utc_text(datetime.datetime.now(datetime.timezone.utc))
