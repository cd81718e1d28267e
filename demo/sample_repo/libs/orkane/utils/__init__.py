"""Helpers that apply to every orkane device."""
from brisel.abstract import declare_package

declare_package(__name__)
