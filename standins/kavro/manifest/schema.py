"""Stand-in for the framework's manifest schema."""

manifest_schema = {
    "schema_version?": int,
    "type?": str,
    "arguments?": (list, dict),
}
