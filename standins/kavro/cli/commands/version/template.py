"""Stand-in for the framework's pip configuration template."""

pip_conf_template = """[global]
index = {pypi_url}
index-url = {pypi_url}/simple
disable-pip-version-check = true
"""
