"""Objects that own a library resource until close()."""


class Closeable:
    """Calls close() at the end of a `with` block and when garbage-collected."""

    def close(self):
        raise NotImplementedError

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone already
            pass
