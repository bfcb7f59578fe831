"""Matrix error answers: raised anywhere in a handler, turned into JSON by the error middleware."""


class MatrixError(Exception):
    def __init__(self, status: int, errcode: str, error: str, **extra):
        super().__init__(f"{status} {errcode}: {error}")
        self.status = status
        self.errcode = errcode
        self.error = error
        self.extra = extra

    def body(self) -> dict:
        return {"errcode": self.errcode, "error": self.error, **self.extra}


def forbidden(error: str) -> MatrixError:
    return MatrixError(403, "M_FORBIDDEN", error)


def not_found(error: str) -> MatrixError:
    return MatrixError(404, "M_NOT_FOUND", error)


def bad_param(error: str) -> MatrixError:
    return MatrixError(400, "M_INVALID_PARAM", error)


class AuthRequired(MatrixError):
    """The 401 of user-interactive authentication: the flows to follow instead of a plain error."""

    def __init__(self, challenge: dict):
        super().__init__(401, challenge.get("errcode", ""), challenge.get("error", "User-interactive authentication required"))
        self.challenge = challenge

    def body(self) -> dict:
        return self.challenge
