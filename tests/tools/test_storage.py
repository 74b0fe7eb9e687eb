"""The history's store adapter as the layers above use it: a database's own
error is a StoreError whichever statement or commit meets it, and a
connection that failed is dropped and made again on its next use."""

from typing import Callable, List, Tuple

import pytest

from qelcppterminatehandler_tools.history import storage


def duplicate_key(store: storage.Store) -> None:
    store.run("INSERT INTO meta (key, value) VALUES (?, ?)", ("schema_version", "again"))


def in_transaction(statement: Callable[[storage.Store], None]) -> Callable[[storage.Store], None]:
    def run(store: storage.Store) -> None:
        with store.transaction():
            statement(store)

    return run


def in_upload_transaction(store: storage.Store) -> None:
    with store.upload_transaction("cam-01"):
        duplicate_key(store)


# On PostgreSQL a pipelined transaction learns of a failed statement only
# at the next read or at its commit: those too are the adapter's.
FAILING = {
    "a read": lambda store: store.execute("SELECT nothing FROM no_such_table"),
    "a write": duplicate_key,
    "rows": lambda store: store.executemany("INSERT INTO meta (key, value) VALUES (?, ?)",
                                            [("schema_version", "again")]),
    "an insert of many rows": lambda store: store.insert("meta", ("key", "value"), [("schema_version", "again")]),
    "first rows": lambda store: store.first_rows("SELECT nothing FROM no_such_table", [()]),
    "a write in a transaction": in_transaction(duplicate_key),
    "a write in an upload's transaction": in_upload_transaction,
}


@pytest.mark.parametrize("failing", FAILING.values(), ids=FAILING.keys())
def test_a_database_error_is_a_store_error_and_the_session_names_the_store(db, failing):
    store = storage.open_store(db, storage.Access.CREATE)
    try:
        # The one type a thread of the collector catches, with no session.
        with pytest.raises(storage.StoreError):
            failing(store)
    finally:
        store.close()
    store = storage.open_store(db, storage.Access.CHANGE)
    with pytest.raises(storage.StoreError) as raised:
        with store.session():
            failing(store)
    assert str(raised.value).startswith(f"cannot use {store.where}: ")


@pytest.fixture
def connector(tmp_path) -> Tuple[Callable[[], storage.Store], List[storage.Store]]:
    """A connector to a new SQLite store, and the connections it made."""
    db = str(tmp_path / "history.sqlite")
    storage.open_store(db, storage.Access.CREATE).close()
    stores: List[storage.Store] = []

    def connect() -> storage.Store:
        stores.append(storage.SqliteStore(db, storage.Access.CHANGE))
        return stores[-1]

    return connect, stores


def test_a_connection_is_made_on_first_use_and_again_after_a_drop(connector):
    connect, made = connector
    connection = storage.Reconnecting(connect)
    assert connection.get() is connection.get() is made[0]
    connection.drop()
    with pytest.raises(storage.StoreError):  # closed: dropped for good
        made[0].ping()
    assert connection.get() is made[1]
    connection.drop()
    connection.drop()  # nothing held: nothing to let go


def test_a_connection_whose_set_up_failed_is_closed_and_not_held(connector):
    connect, made = connector

    def set_up(store: storage.Store) -> None:
        raise storage.StoreError("cannot set up")

    connection = storage.Reconnecting(connect, set_up)
    with pytest.raises(storage.StoreError, match="cannot set up"):
        connection.get()
    assert connection.store is None
    with pytest.raises(storage.StoreError):
        made[0].ping()
