"""Services shared by every q7400."""
from brisel.abstract import declare_token

declare_token(__name__)

from .services import *  # noqa: E402,F401,F403
