"""engine_v2"""
