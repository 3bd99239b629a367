#!/usr/bin/env python3
"""Stand-in subscription builder: one subscription per device of the applied
client.env (happ routing link with the profile, then a VLESS link carrying the
device's UUID) and phones.txt with each device's subscription address.

Usage: build-sub.py VPN_DIR SLUG
"""
import base64
import json
import os
import sys


def read_env(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if "=" not in line or line.startswith("#"):
                continue
            name, value = line.split("=", 1)
            if len(value) > 1 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            values[name] = value
    return values


def items(value):
    return value.split(",") if value else []


def main():
    vpn, slug = sys.argv[1], sys.argv[2]
    home = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    applied = os.path.join(vpn, ".applied-client.env")
    if not os.path.exists(applied):
        print("build-sub: client.env ещё не применён")
        return 1
    env = read_env(applied)
    uuids, paths = items(env.get("DEVICE_UUIDS", "")), items(env.get("DEVICE_SUB_PATHS", ""))
    if len(uuids) != len(paths):
        print("build-sub: списки устройств разной длины")
        return 1
    domain = env.get("DOMAIN", "example.invalid")
    out = os.path.join(vpn, "sub")
    os.makedirs(out, exist_ok=True)
    phones = []
    for n, (uuid, path) in enumerate(zip(uuids, paths), start=1):
        profile = json.dumps({"Name": f"{slug} · телефон {n}", "GlobalProxy": "true"}, ensure_ascii=False)
        happ = "happ://routing/onadd/" + base64.b64encode(profile.encode()).decode()
        vless = (f"vless://{uuid}@{domain}:443?encryption=none&security=reality"
                 f"&sni={env.get('REALITY_DEST', domain)}&fp={env.get('FP', 'chrome')}"
                 f"&pbk={env.get('REALITY_PUBLIC_KEY', '')}&sid={env.get('REALITY_SHORT_ID', '')}"
                 f"&type=tcp&flow=xtls-rprx-vision#{slug}-phone-{n}")
        with open(os.path.join(out, f"phone-{n}.txt"), "w", encoding="utf-8") as f:
            f.write(happ + "\n" + vless + "\n")
        phones.append(f"Телефон {n}: https://{domain}/{path}/")
    if not os.path.exists(os.path.join(home, "no-phones")):
        with open(os.path.join(out, "phones.txt"), "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in phones))
    print(f"build-sub: собрано подписок: {len(uuids)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
