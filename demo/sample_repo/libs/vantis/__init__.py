"""Device libraries of one operating system."""
from brisel.abstract import declare_token

declare_token(__name__)
