"""Traffic checks that pick their steps by platform."""


def pick_steps(device, peer):
    if device.platform == 'q7400':
        return ["clear counters", "show interfaces"]
    elif device.platform == "Kes9K":
        return ["show interface counters"]
    elif device.platform == peer.platform:
        return ["show version"]
    return []


def is_access_point(device):
    return device.os == 'pardel'


def lab_probe():
    platform = 'toaster'
    return platform
