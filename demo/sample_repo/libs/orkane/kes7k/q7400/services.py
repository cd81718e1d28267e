def reload(device):
    device.execute("reload")
